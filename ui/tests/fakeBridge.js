// A scripted stand-in for the window shell, installed as the global bridge.
export function installFakeBridge() {
  const handlers = new Map();
  let nextId = 1;
  const bridge = {
    calls: [],
    logs: [],
    answers: {},
    invoke(command, args) {
      bridge.calls.push({ command, args });
      const a = bridge.answers[command];
      const v = typeof a === 'function' ? a(args) : a;
      return v instanceof Promise ? v : Promise.resolve(v ?? null);
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return Promise.resolve(() => handlers.get(event).delete(handler));
    },
    emit(event, payload) {
      for (const h of handlers.get(event) ?? []) h({ event, id: nextId++, payload });
    },
    log(level, message) {
      bridge.logs.push({ level, message });
    },
    count: (command) => bridge.calls.filter((c) => c.command === command).length,
    logged: (text) => bridge.logs.some((l) => l.message.includes(text)),
    fetch: async () => ({ status: 404, statusText: 'Not Found', body: '' }),
    window: { minimize() {}, close() {}, startDragging() {}, onFocusChanged: async () => () => {} },
    dialog: { open: async () => null },
    openFile: async () => {}
  };
  globalThis.__TESSARY__ = bridge;
  return bridge;
}

export const reject = (value) => () => Promise.reject(value);

export const idle = { state: 'Idle', selected_variant: 'release' };
export const busy = (tag) => ({ state: { [tag]: null }, selected_variant: 'release' });
export const progress = (bytes_current, bytes_total, bytes_per_second = null) => ({ bytes_current, bytes_total, bytes_per_second });

// The page's side of the shell, injected at document start into the top-level document.
(() => {
  "use strict";
  if (window.top !== window || window.__TESSARY__) return;
  const handler = window.webkit.messageHandlers.tessary;
  const post = (message) => handler.postMessage(JSON.stringify(message));
  const call = async (op, data) => {
    const answer = JSON.parse(await post({ op, ...data }));
    if (answer.ok) return answer.value;
    throw answer.error;
  };

  const listeners = new Map();
  let nextId = 1;
  const subscribe = (name, handlerFn) => {
    if (!listeners.has(name)) listeners.set(name, new Map());
    const id = nextId++;
    listeners.get(name).set(id, handlerFn);
    return () => listeners.get(name)?.delete(id);
  };
  let eventId = 0;
  const deliver = (name, payload) => {
    const id = ++eventId;
    for (const fn of [...(listeners.get(name)?.values() ?? [])]) {
      try {
        fn({ event: name, id, payload });
      } catch (err) {
        console.error(err);
      }
    }
  };
  const FOCUS = "\u0000focus";

  const shell = {
    // The hosts this launcher uses and its version: {contentBaseUrl, gameWebUrl, launcherVersion}.
    settings: Object.freeze(__TESSARY_SETTINGS__),
    invoke: (cmd, args = {}) => call("invoke", { cmd: String(cmd), args: JSON.stringify(args ?? {}) }),
    listen: async (event, handlerFn) => subscribe(String(event), handlerFn),
    log: (level, message, location) => {
      post({ op: "log", level: Number(level), message: String(message), location: location ? String(location) : "" });
    },
    window: {
      minimize: () => call("minimize", {}),
      close: () => call("close", {}),
      startDragging: () => call("start_dragging", {}),
      onFocusChanged: async (fn) => subscribe(FOCUS, (e) => fn(e.payload)),
      isFocused: () => call("is_focused", {}),
    },
    dialog: {
      open: (options = {}) =>
        call("dialog_open", {
          directory: !!options.directory,
          multiple: !!options.multiple,
          title: options.title ? String(options.title) : "",
          defaultPath: options.defaultPath ? String(options.defaultPath) : "",
        }),
      message: (text) => call("message", { text: String(text) }),
      confirm: (text) => call("confirm", { text: String(text) }),
    },
    openFile: (path) => call("open_file", { path: String(path) }),
    openPath: (path) => call("open_path", { path: String(path) }),
    openUrl: (url) => call("open_url", { url: String(url) }),
    // Resolves with {status, statusText, headers, body (text), url}.
    fetch: (url, init = {}) =>
      call("fetch", { url: String(url), method: String(init.method ?? "GET").toUpperCase() }),
  };
  Object.defineProperty(window, "__TESSARY__", { value: Object.freeze(shell) });
  Object.defineProperty(window, "__TESSARY_DELIVER__", {
    value: (name, payloadJson) => deliver(name, JSON.parse(payloadJson)),
  });
  Object.defineProperty(window, "__TESSARY_FOCUS__", { value: (focused) => deliver(FOCUS, focused) });

  window.alert = (text) => { shell.dialog.message(String(text ?? "")); };
  window.confirm = (text) => shell.dialog.confirm(String(text ?? ""));

  const webUrl = /^(https?:\/\/|mailto:|tel:)/;
  // A primary click on a link that would open a new window, or with Ctrl or Shift held, goes to the system's opener.
  document.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((el) => el instanceof HTMLAnchorElement);
    if (!a || !a.href || !(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href); } catch { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    shell.openUrl(url.href).catch((err) => console.error(err));
  });
  // A link with target "_blank" to a web, mail or phone address goes to the shell's open, whose scope
  // (".exe" paths) refuses it; registered after the rule above, which has then already opened it.
  document.addEventListener("click", (e) => {
    const a = e.target instanceof Element ? e.target.closest("a") : null;
    if (!a || !document.body?.contains(a) || a.target !== "_blank" || !webUrl.test(a.getAttribute("href") ?? "")) return;
    e.preventDefault();
    shell.openFile(a.getAttribute("href")).catch(() => {});
  });
})();

// The only module that knows the window shell. The shell injects, at document
// start, one global object `window.__TESSARY__` with these members:
//
//   invoke(command, args)        -> Promise: resolves with the command's JSON result,
//                                   rejects with its rejection value as received
//                                   ({"msg": text} or a plain text)
//   listen(event, handler)       -> Promise<unlisten()>; handler({ event, id, payload })
//   log(level, message, location) -> void; level 1 Trace .. 5 Error
//   window.minimize(), window.close(), window.startDragging() -> Promise
//   window.onFocusChanged(handler) -> Promise<unlisten()>; handler(true | false)
//   window.isFocused()           -> Promise<boolean>: whether the window has the input focus now
//   dialog.open({ directory, multiple, title, defaultPath }) -> Promise<path | null>
//   openFile(path)               -> Promise: opens a file with its default handler
//   fetch(url, { method })       -> Promise<{ status, statusText, headers, body, url }>, body as text
//   settings (optional)          -> { contentBaseUrl, gameWebUrl, launcherVersion }: the hosts this
//                                   launcher uses and its version, in place of the page's own build settings
//
// Everything here tolerates a missing shell (a plain browser): calls reject,
// the log and window operations do nothing.

function shell() {
  const s = globalThis.__TESSARY__;
  if (!s) throw new Error('shell bridge unavailable');
  return s;
}

export async function invoke(command, args) {
  return shell().invoke(command, args ?? {});
}

export async function listen(event, handler) {
  const unlisten = await shell().listen(event, handler);
  return typeof unlisten === 'function' ? unlisten : () => {};
}

function callerLocation() {
  // Frames: this function, sendLog, the log level function, then the line's writer.
  const frames = String(new Error().stack || '')
    .split('\n')
    .filter((l) => /@|^\s*at /.test(l));
  return (frames[3] || '').trim().replace(/^at\s+/, '');
}

export function sendLog(level, message) {
  try {
    const r = shell().log(level, message, callerLocation());
    if (r && typeof r.catch === 'function') r.catch(() => {});
  } catch {
    // dropped without notice
  }
}

/** The shell's host settings, or an empty record. */
export function shellSettings() {
  return globalThis.__TESSARY__?.settings ?? {};
}

/** The window's operations, or null when the shell offers none. */
export function appWindow() {
  try {
    return shell().window ?? null;
  } catch {
    return null;
  }
}

export async function openFolderDialog(options) {
  return shell().dialog.open(options);
}

export async function openFile(path) {
  return shell().openFile(path);
}

/** GET through the shell; answers { ok, status, statusText, json() }. */
export async function httpGet(url) {
  const r = await shell().fetch(url, { method: 'GET' });
  return {
    ok: r.status >= 200 && r.status <= 299,
    status: r.status,
    statusText: r.statusText ?? '',
    json: async () => (typeof r.body === 'string' ? JSON.parse(r.body) : r.body)
  };
}

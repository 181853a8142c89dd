// The launcher's placeholder page: window buttons, a drag region and the activity state.
const shell = window.__TESSARY__;
const status = document.getElementById("status");

document.getElementById("minimize").addEventListener("click", () => shell.window.minimize());
document.getElementById("close").addEventListener("click", () => shell.window.close());
document.getElementById("drag-region").addEventListener("mousedown", (e) => {
  if (e.button === 0 && e.target.id === "drag-region") shell.window.startDragging();
});

const show = (state) => {
  status.textContent = "State: " + (typeof state === "string" ? state : Object.keys(state)[0]);
};
shell.listen("app_state_changed", (e) => show(e.payload.state));
shell.invoke("get_app_state").then(show, (err) => {
  status.textContent = typeof err === "string" ? err : err.msg;
});
document.documentElement.dataset.ready = "1";

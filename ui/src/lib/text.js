/** Action that shows `value` as the element's only text, in a new text node on every change.
 * WebKit keeps its display link running for a while after a text node's data changes in place (as
 * Svelte updates a text), which a text that changes every second pays every second; a new node
 * costs only its repaint. */
export function text(node, value) {
  node.textContent = value;
  return {
    update(next) {
      if (next !== value) node.textContent = value = next;
    }
  };
}

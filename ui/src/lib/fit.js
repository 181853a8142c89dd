/** Action for a one-line label (a block with `white-space: nowrap`): lowers its font size in half
 * pixels, down to `min`, until the text fits the label's width. Follows changes of the text (a new
 * state or language). */
export function fitText(node, min = 9) {
  const fit = () => {
    node.style.fontSize = '';
    if (!node.clientWidth) return;
    let size = parseFloat(getComputedStyle(node).fontSize);
    while (node.scrollWidth > node.clientWidth && size > min) {
      size -= 0.5;
      node.style.fontSize = `${size}px`;
    }
  };
  const observer = new MutationObserver(fit);
  observer.observe(node, { characterData: true, childList: true, subtree: true });
  fit();
  globalThis.document?.fonts?.ready?.then(fit);
  return { destroy: () => observer.disconnect() };
}

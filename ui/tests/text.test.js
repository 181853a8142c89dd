// @vitest-environment happy-dom
import { expect, test } from 'vitest';
import { text } from '../src/lib/text.js';

test('a changed text comes in a new text node, an unchanged one leaves the node be', () => {
  const node = document.createElement('span');
  const action = text(node, '05');
  const first = node.firstChild;
  expect(node.textContent).toBe('05');
  action.update('05');
  expect(node.firstChild).toBe(first);
  action.update('04');
  expect(node.textContent).toBe('04');
  expect(node.childNodes).toHaveLength(1);
  expect(node.firstChild).not.toBe(first);
  expect(first.data).toBe('05'); // the old node was replaced, not changed in place
});

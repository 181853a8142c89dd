// @vitest-environment happy-dom
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { installFakeBridge } from './fakeBridge.js';

let target, component, svelte, saved, translate;

beforeEach(async () => {
  vi.resetModules();
  installFakeBridge();
  svelte = await import('svelte');
  saved = new Map();
  vi.stubGlobal('localStorage', { getItem: (k) => saved.get(k) ?? null, setItem: (k, v) => saved.set(k, v) });
  const { setupI18n } = await import('../src/lib/i18n/index.js');
  const { waitLocale, _ } = await import('svelte-i18n');
  setupI18n();
  await waitLocale();
  const LanguageSelector = (await import('../src/lib/components/LanguageSelector.svelte')).default;
  target = document.createElement('div');
  document.body.appendChild(target);
  component = svelte.mount(LanguageSelector, { target });
  svelte.flushSync();
  const { get } = await import('svelte/store');
  translate = (k) => get(_)(k);
});
afterEach(() => {
  svelte.unmount(component);
  target.remove();
});

const toggle = () => target.querySelector('button[aria-expanded]');
const list = () => target.querySelector('[role="listbox"]');

test('a click outside an open list closes it; a click inside does not', () => {
  toggle().click();
  svelte.flushSync();
  expect(list()).not.toBeNull();
  list().click();
  svelte.flushSync();
  expect(list()).not.toBeNull();
  document.body.click();
  svelte.flushSync();
  expect(list()).toBeNull();
});

test('choosing Deutsch saves it, switches the texts and closes the list', async () => {
  expect(translate('actions.play')).toBe('Play');
  toggle().click();
  svelte.flushSync();
  [...list().querySelectorAll('button')].find((b) => b.textContent.includes('Deutsch')).click();
  svelte.flushSync();
  await vi.waitFor(() => expect(translate('actions.play')).toBe('Start'));
  expect(saved.get('selectedLanguage')).toBe('{"code":"de","name":"Deutsch","shortName":"DE"}');
  expect(document.documentElement.lang).toBe('de');
  expect(list()).toBeNull();
});

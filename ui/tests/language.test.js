import { beforeEach, describe, expect, test, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge } from './fakeBridge.js';

const german = '{"code":"de","name":"Deutsch","shortName":"DE"}';

function memoryStorage(initial) {
  const m = new Map(Object.entries(initial));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), map: m };
}

let bridge;
beforeEach(() => {
  vi.resetModules();
  bridge = installFakeBridge();
});

async function start(saved, languages) {
  const storage = memoryStorage(saved === undefined ? {} : { selectedLanguage: saved });
  vi.stubGlobal('localStorage', storage);
  vi.stubGlobal('navigator', { language: languages[0], languages });
  const { languageStore } = await import('../src/lib/stores/language.svelte.js');
  return { languageStore, storage };
}

describe('LanguageStore start', () => {
  test.each([
    ['the saved German record', german, ['en-US'], 'de', null],
    ['no saved value, de-AT', undefined, ['de-AT'], 'de', null],
    ['no saved value, fr-FR', undefined, ['fr-FR'], 'en', null],
    ['no saved value, no tag', undefined, [], 'en', null],
    ['text that is not JSON', 'Deutsch', ['de-DE'], 'de', 'Failed to parse saved language: '],
    ['JSON null', 'null', ['fr-FR'], 'en', 'Failed to parse saved language: '],
    ['a record of no listed language', '{"code":"fr"}', ['de'], 'de', 'Failed to parse saved language: ']
  ])('%s', async (_, saved, languages, code, logged) => {
    const { languageStore, storage } = await start(saved, languages);
    expect(languageStore.current.code).toBe(code);
    const errors = bridge.logs.filter((l) => l.level === 5);
    expect(errors.length).toBe(logged ? 1 : 0);
    if (logged) expect(errors[0].message.startsWith(logged)).toBe(true);
    // a bad value stays until the next choice
    expect(storage.getItem('selectedLanguage')).toBe(saved ?? null);
  });

  test('choosing German saves its record and switches the locale', async () => {
    const { languageStore, storage } = await start(undefined, ['en']);
    const { locale } = await import('svelte-i18n');
    languageStore.set({ code: 'de', name: 'Deutsch', shortName: 'DE' });
    expect(storage.getItem('selectedLanguage')).toBe(german);
    expect(get(locale)).toBe('de');
    expect(bridge.logged('Setting language to: de')).toBe(true);
  });
});

import { locale } from 'svelte-i18n';
import { error, info } from '../log.js';

export const LANGUAGES = [
  { code: 'en', name: 'English', shortName: 'EN' },
  { code: 'de', name: 'Deutsch', shortName: 'DE' }
];

const KEY = 'selectedLanguage';

const byCode = (code) => LANGUAGES.find((l) => l.code === code);

function viewLanguage() {
  const nav = globalThis.navigator;
  const tag = nav?.language || nav?.languages?.[0];
  return (tag && byCode(tag.split('-')[0])) || LANGUAGES[0];
}

/** The first language: the saved record when it is one of the list, else the web view's language. */
export function startLanguage() {
  const saved = globalThis.localStorage?.getItem(KEY);
  if (saved === null || saved === undefined) return viewLanguage();
  try {
    const record = JSON.parse(saved);
    const known = record && typeof record === 'object' ? byCode(record.code) : undefined;
    if (!known) throw new TypeError(`not a language record: ${saved}`);
    return known;
  } catch (e) {
    error('Failed to parse saved language: ', e.message);
    return viewLanguage();
  }
}

class LanguageStore {
  current = $state(startLanguage());

  set(language) {
    info('Setting language to: ', language.code);
    this.current = language;
    globalThis.localStorage?.setItem(KEY, JSON.stringify({ code: language.code, name: language.name, shortName: language.shortName }));
    locale.set(language.code);
  }
}

export const languageStore = new LanguageStore();

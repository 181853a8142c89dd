import { init, locale, register } from 'svelte-i18n';
import { languageStore } from '../stores/language.svelte.js';

/** Registers both dictionaries and starts the localisation library in the current language. */
export function setupI18n() {
  register('en', () => import('./en.json'));
  register('de', () => import('./de.json'));
  const code = languageStore.current.code;
  init({ fallbackLocale: 'en', initialLocale: code });
  return locale.set(code);
}

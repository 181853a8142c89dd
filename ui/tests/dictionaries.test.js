import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { IntlMessageFormat } from 'intl-messageformat';
import en from '../src/lib/i18n/en.json';
import de from '../src/lib/i18n/de.json';

const flat = (o, p = '') => Object.entries(o).flatMap(([k, v]) => (typeof v === 'object' ? flat(v, `${p}${k}.`) : [[`${p}${k}`, v]]));
const GROUP_KEY = /['"`]((?:ui|actions|game|variants|installation|errors|news|settings|time|testing|socials)\.[A-Za-z_]+)['"`]/g;
const EN = Object.fromEntries(flat(en));
// The placeholders that texts hold, with a value each.
const VALUES = { variant: 'release', error: "No application is registered as handling this file" };
const DE = Object.fromEntries(flat(de));

function sources(dir) {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? sources(p) : /\.(svelte|js)$/.test(n) ? [readFileSync(p, 'utf8')] : [];
  });
}

describe('dictionaries', () => {
  test('both languages have the same keys', () => {
    expect(Object.keys(DE).sort()).toEqual(Object.keys(EN).sort());
    expect(Object.keys(EN).length).toBe(93);
  });

  test('every key the page looks up exists', () => {
    const used = new Set();
    for (const src of sources(new URL('../src', import.meta.url).pathname)) {
      for (const m of src.matchAll(GROUP_KEY)) used.add(m[1]);
    }
    expect(used.size).toBeGreaterThan(0);
    for (const key of used) expect(EN, key).toHaveProperty([key]);
  });

  test('every text renders exactly as written', () => {
    for (const [dict, lang] of [[EN, 'en'], [DE, 'de']]) {
      for (const [key, text] of Object.entries(dict)) {
        const shown = new IntlMessageFormat(text, lang).format(VALUES);
        expect(shown, key).toBe(Object.entries(VALUES).reduce((t, [name, value]) => t.replace(`{${name}}`, value), text));
      }
    }
  });

  test.each([
    ['actions.downloading', 'Downloading', 'Lade Herunter'],
    ['actions.resetSettings', 'Reset', 'Reset'],
    ['actions.reset_desc', 'Clear settings', 'Einst. löschen'],
    ['game.clickRepairToFix', 'Click Repair to fix', 'Klicke Reparieren zum Beheben'],
    ['variants.variant_default', 'Default', 'Standard'],
    ['installation.insufficient_system_ram', '⚠️ Your system has less than 4GB RAM. The game may not run properly.', '⚠️ Dein System hat weniger als 4GB RAM. Das Spiel läuft möglicherweise nicht richtig.'],
    ['installation.uninstall_confirm_message', 'Are you sure you want to uninstall the {variant} variant? This will delete all game files.', 'Bist du sicher, dass du die {variant}-Variante deinstallieren möchtest? Alle Spieldateien werden gelöscht.'],
    ['errors.error_no_permission', "You don't have write permissions for this folder. Please choose a different location.", 'Sie haben keine Schreibrechte für diesen Ordner. Bitte wählen Sie einen anderen Speicherort.'],
    ['news.newsLoadingError', 'An error occured while loading the news', 'Es ist ein Fehler bei dem Laden der Neuigkeiten aufgetreten'],
    ['testing.test_finish', 'Thank you for testing. Please leave feedback so we can improve the game. See you next time', 'Danke fürs testen. Bitte gib uns Feedback damit wir das Spiel verbessern können. Bis zum nächsten mal.'],
    ['time.seconds', 'Sec', 'Sek'],
    ['game.hostUnreachable', 'Cannot reach the content server', 'Der Inhalte-Server ist nicht erreichbar'],
    ['game.startFailed', 'The game could not be started: {error}', 'Das Spiel konnte nicht gestartet werden: {error}'],
    ['socials.support', 'Get Support', 'Hilfe']
  ])('%s', (key, english, german) => {
    expect([EN[key], DE[key]]).toEqual([english, german]);
  });
});

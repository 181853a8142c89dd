import { commands } from './services/commands.js';

/** Opens an address: the launcher first, then a web view window, then an alert with `texts`. */
export async function openAddress(url, texts) {
  try {
    await commands.openUrl(url);
  } catch {
    try {
      if (!window.open(url, '_blank')) alert(`${texts.noWindow}${url}\n${texts.manual}`);
    } catch {
      alert(`${texts.failed}${url}\n${texts.manual}`);
    }
  }
}

export const NEWS_OPEN_TEXTS = {
  noWindow: 'URL konnte nicht geöffnet werden: ',
  failed: 'Konnte URL nicht öffnen: ',
  manual: 'Bitte öffne sie manuell im Browser.'
};

export const LINK_OPEN_TEXTS = {
  noWindow: 'URL could not be opened: ',
  failed: 'Could not open URL: ',
  manual: 'Please open it manually in your browser.'
};

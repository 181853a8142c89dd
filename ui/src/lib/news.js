import { GAME_WEB_URL } from './config.js';

/** An address made absolute against the game web host. */
export function absolute(address, base = GAME_WEB_URL) {
  if (!address) return '';
  if (/^https?:\/\//i.test(address) || address.startsWith('#')) return address;
  return `${base}/${address.replace(/^\/+/, '')}`;
}

function decodeHtml(text) {
  const doc = new DOMParser().parseFromString(text, 'text/html');
  return doc.documentElement.textContent ?? '';
}

/** HTML text content, with the character references in it decoded once more. */
export const plainText = (html) => decodeHtml(html ?? '').replace(/&(?:#\d+|#x[0-9a-f]+|[a-z][a-z0-9]*);/gi, (ref) => decodeHtml(ref));

function itemId(url, date, title) {
  const segment = url.replace(/[#/]+$/, '').split('/').filter(Boolean).pop();
  return segment || `${date}-${title}`.toLowerCase().replace(/\s+/g, '-');
}

export function newsItem(raw, base = GAME_WEB_URL) {
  if (typeof raw?.date !== 'string' || typeof raw?.url !== 'string') throw new TypeError('news item without date or url');
  const content = plainText(raw.excerpt);
  return {
    id: itemId(raw.url, raw.date, raw.title ?? ''),
    title: plainText(raw.title),
    content,
    excerpt: content.length > 180 ? `${content.slice(0, 180)}...` : content,
    date: raw.date,
    image: raw.img ? absolute(raw.img, base) : undefined,
    url: absolute(raw.url, base),
    categories: raw.category ? [raw.category] : []
  };
}

/** The four newest items of a news document. */
export function newestItems(doc, base = GAME_WEB_URL) {
  if (!Array.isArray(doc)) throw new TypeError('news document is not a list');
  return [...doc]
    .sort((a, b) => String(b?.date ?? '').localeCompare(String(a?.date ?? '')))
    .slice(0, 4)
    .map((raw) => newsItem(raw, base));
}

/** German long form of a news date, e.g. 5. März 2025. */
export const newsDate = (date) => {
  const d = new Date(date);
  return Number.isNaN(d.getTime()) ? 'Invalid Date' : d.toLocaleDateString('de-DE', { day: 'numeric', month: 'long', year: 'numeric' });
};

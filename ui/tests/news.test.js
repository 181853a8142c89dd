// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeBridge } from './fakeBridge.js';
import { absolute, newestItems, newsDate, newsItem } from '../src/lib/news.js';

const BASE = 'https://web.test';
const item = (over = {}) => ({ title: 'T', excerpt: 'E', date: '2025-03-05', img: '', url: 'https://web.test/news/a/', category: 'Patch', ...over });

describe('news items', () => {
  test.each([
    ['', ''],
    ['/images/a.png', 'https://web.test/images/a.png'],
    ['images/a.png', 'https://web.test/images/a.png'],
    ['HTTPS://cdn.test/x.png', 'HTTPS://cdn.test/x.png'],
    ['http://cdn.test/x.png', 'http://cdn.test/x.png'],
    ['#top', '#top']
  ])('address "%s" becomes "%s"', (a, b) => expect(absolute(a, BASE)).toBe(b));

  test.each([
    [{ url: 'https://web.test/news/patch-1-2/' }, 'patch-1-2'],
    [{ url: '/news/patch-1-2#/' }, 'patch-1-2'],
    [{ url: '', date: '2025-03-05', title: 'Big  News Day' }, '2025-03-05-big-news-day'],
    [{ url: '///', date: 'D', title: 'A b' }, 'd-a-b']
  ])('id of %j is %s', (over, id) => expect(newsItem(item(over), BASE).id).toBe(id));

  test('title and excerpt as plain text, excerpt cut after 180 characters', () => {
    const n = newsItem(item({ title: '<b>Fire</b> &amp; Ice &amp;amp; more', excerpt: 'x'.repeat(200) }), BASE);
    expect(n.title).toBe('Fire & Ice & more');
    expect(n.excerpt).toBe('x'.repeat(180) + '...');
    expect(n.content.length).toBe(200);
    expect(newsItem(item({ excerpt: 'y'.repeat(180) }), BASE).excerpt).toBe('y'.repeat(180));
  });

  test('missing fields', () => {
    const n = newsItem({ date: '2025-01-01', url: '/n/x' }, BASE);
    expect(n).toMatchObject({ title: '', content: '', excerpt: '', image: undefined, categories: [], url: 'https://web.test/n/x' });
    expect(() => newsItem({ date: '2025-01-01' }, BASE)).toThrow();
    expect(() => newsItem({ url: '/x' }, BASE)).toThrow();
  });

  test('six items keep the four newest, newest first', () => {
    const dates = ['2025-03-01', '2025-03-05', '2025-02-01', '2025-03-04', '2024-12-31', '2025-03-03'];
    const items = newestItems(dates.map((date) => item({ date, url: `/n/${date}` })), BASE);
    expect(items.map((i) => i.date)).toEqual(['2025-03-05', '2025-03-04', '2025-03-03', '2025-03-01']);
  });

  test('dates in German long form', () => {
    expect(newsDate('2025-03-05')).toBe('5. März 2025');
    expect(newsDate('soon')).toBe('Invalid Date');
  });
});

describe('NewsStore', () => {
  let bridge, newsStore;
  beforeEach(async () => {
    vi.useFakeTimers();
    vi.resetModules();
    bridge = installFakeBridge();
    bridge.fetchCount = 0;
    bridge.fetch = async (url) => {
      bridge.fetchCount++;
      bridge.fetchedUrl = url;
      return bridge.response;
    };
    ({ newsStore } = await import('../src/lib/stores/news.svelte.js'));
  });
  afterEach(() => vi.useRealTimers());

  test('cache hour: a second fetch within the hour does nothing, after it fetches again', async () => {
    bridge.response = { status: 200, statusText: 'OK', body: JSON.stringify([item()]) };
    await newsStore.fetch();
    expect(bridge.fetchedUrl).toMatch(/\/news-manifest\.json$/);
    expect(newsStore.items.length).toBe(1);
    await vi.advanceTimersByTimeAsync(3_599_000);
    await newsStore.fetch();
    expect(bridge.fetchCount).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    await newsStore.fetch();
    expect(bridge.fetchCount).toBe(2);
  });

  test.each([
    [{ status: 404, statusText: 'Not Found', body: '' }, 'HTTP 404: Not Found'],
    [{ status: 200, statusText: 'OK', body: '[{"title":"no date"}]' }, 'news item without date or url']
  ])('a failed load keeps the items and sets the error', async (response, message) => {
    bridge.response = { status: 200, statusText: 'OK', body: JSON.stringify([item()]) };
    await newsStore.fetch();
    vi.setSystemTime(Date.now() + 3_600_000);
    bridge.response = response;
    await newsStore.fetch();
    expect(newsStore).toMatchObject({ error: message, isLoading: false });
    expect(newsStore.items.length).toBe(1);
    expect(bridge.logged('Error fetching news: ')).toBe(true);
  });

  test('the hourly timer fetches at once, then every hour, and starts only once', async () => {
    bridge.response = { status: 200, statusText: 'OK', body: JSON.stringify([item()]) };
    newsStore.startHourly();
    newsStore.startHourly();
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(bridge.fetchCount).toBe(2);
    newsStore.stopHourly();
  });

  test('while the hourly timer runs, a failed fetch is tried again every 30 s until it succeeds', async () => {
    bridge.response = { status: 500, statusText: 'Server Error', body: '' };
    newsStore.startHourly();
    await vi.advanceTimersByTimeAsync(29_000);
    expect(bridge.fetchCount).toBe(1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(bridge.fetchCount).toBe(2);
    bridge.response = { status: 200, statusText: 'OK', body: JSON.stringify([item()]) };
    await vi.advanceTimersByTimeAsync(30_000);
    expect(bridge.fetchCount).toBe(3);
    expect(newsStore).toMatchObject({ error: null, isLoading: false });
    expect(newsStore.items.length).toBe(1);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(bridge.fetchCount).toBe(3);
    // Stopped, nothing is tried again.
    bridge.response = { status: 500, statusText: 'Server Error', body: '' };
    vi.setSystemTime(Date.now() + 3_600_000);
    await newsStore.fetch();
    newsStore.stopHourly();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(bridge.fetchCount).toBe(4);
  });
});

import { httpGet } from '../bridge.js';
import { NEWS_URL } from '../config.js';
import { newestItems } from '../news.js';
import { error } from '../log.js';
import { RETRY_MS } from '../retry.js';

const HOUR = 3_600_000;

class NewsStore {
  items = $state([]);
  isLoading = $state(false);
  error = $state(null);
  lastFetch = $state(0);
  #timer = null;
  #retry = null;

  get isCacheValid() {
    return Date.now() - this.lastFetch < HOUR;
  }

  async fetch() {
    if (this.isCacheValid && this.items.length) return;
    this.isLoading = true;
    this.error = null;
    try {
      const r = await httpGet(NEWS_URL);
      if (!r.ok) throw new Error(`HTTP ${r.status}: ${r.statusText}`);
      this.items = newestItems(await r.json());
      this.lastFetch = Date.now();
    } catch (e) {
      this.error = e?.message || 'Failed to fetch news';
      error('Error fetching news: ', e);
      // While the hourly refresh runs, a failed fetch is tried again soon.
      if (this.#timer && !this.#retry) {
        this.#retry = setTimeout(() => {
          this.#retry = null;
          this.fetch();
        }, RETRY_MS);
      }
    } finally {
      this.isLoading = false;
    }
  }

  startHourly() {
    if (this.#timer) return;
    this.fetch();
    this.#timer = setInterval(() => this.fetch(), HOUR);
  }

  stopHourly() {
    clearInterval(this.#timer);
    clearTimeout(this.#retry);
    this.#timer = null;
    this.#retry = null;
  }
}

export const newsStore = new NewsStore();

import { EventService } from '../services/events.js';
import { PatcherService } from '../services/variant.js';
import { error, info, warn } from '../log.js';

class PatcherStore {
  installedVariants = $state([]);
  possibleUpdates = $state([]);
  isUpdating = $state(false);
  error = $state(null);
  lastUpdateCheck = $state(null);
  // The last update that ran failed (kept while the next one runs).
  refreshFailed = $state(false);
  #running = false;
  #unlisten = null;

  isVariantInstalled(name) {
    return this.installedVariants.some((v) => v.variant === name);
  }

  async update() {
    if (this.#running) {
      warn('[PatcherStore] Update already in progress, skipping');
      return false;
    }
    this.#running = true;
    this.isUpdating = true;
    this.error = null;
    let ok = false;
    try {
      ok = await PatcherService.update();
    } finally {
      this.isUpdating = false;
      this.#running = false;
    }
    this.refreshFailed = !ok;
    if (ok) {
      this.lastUpdateCheck = new Date();
      info('[PatcherStore] Update successful');
    } else {
      this.error = 'Patcher update failed';
      error('[PatcherStore] Update failed');
    }
    return ok;
  }

  async startListening() {
    this.#unlisten = await EventService.onPatcherStateChanged((p) => {
      info('[PatcherStore] Patcher state changed - Full payload: ', p);
      if (Array.isArray(p?.installed_variants)) {
        this.installedVariants = p.installed_variants.map(({ variant, current_version, install_root }) => ({ variant, current_version, install_root }));
      }
      if (Array.isArray(p?.possible_updates)) {
        this.possibleUpdates = p.possible_updates.map(({ variant, from, to, total_size }) => ({ variant, from, to, total_size }));
      }
      info('[PatcherStore] Patcher state changed - Summary: ', {
        origin: p?.app_dir,
        installedVariants: this.installedVariants.length,
        installedVariantsList: $state.snapshot(this.installedVariants),
        possibleUpdates: this.possibleUpdates.length,
        possibleUpdatesList: $state.snapshot(this.possibleUpdates)
      });
    });
  }

  stopListening() {
    this.#unlisten?.();
    this.#unlisten = null;
  }
}

export const patcherStore = new PatcherStore();

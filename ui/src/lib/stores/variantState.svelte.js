import { commands } from '../services/commands.js';
import { EventService, stateTag } from '../services/events.js';
import { debug, error, warn } from '../log.js';

const BUTTON_OF = { Ready: 'play', Install: 'install', Updatable: 'update', Invalid: 'repair' };

class VariantStateStore {
  variantState = $state(null);
  isLoading = $state(false);
  error = $state(null);
  isSettling = $state(false);
  buttonState = $derived.by(() => this.#buttonState());
  updateVersion = $derived(this.variantState?.type === 'Updatable' ? this.variantState.version : null);

  #timer = null;
  #previousTag = null;
  #unlisten = [];

  #buttonState() {
    const s = this.variantState;
    if (!s) return this.isLoading ? 'loading' : 'error';
    const b = BUTTON_OF[s.type];
    if (b) return b;
    warn('[VariantStateStore] Unknown variant state: ', s);
    return 'loading';
  }

  async refresh() {
    debug('[VariantStateStore] Starting refresh...');
    this.isLoading = true;
    this.error = null;
    try {
      this.variantState = await commands.getVariantState();
      debug('[VariantStateStore] Variant state refreshed: ', this.variantState);
      debug('[VariantStateStore] Button state computed as: ', this.#buttonState());
    } catch (e) {
      this.error = e instanceof Error ? e.message : 'Failed to get variant state';
      error('[VariantStateStore] Failed to get variant state: ', e);
    } finally {
      this.isLoading = false;
    }
  }

  debouncedRefresh() {
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.refresh();
    }, 500);
  }

  clearState() {
    this.variantState = null;
    this.error = null;
  }

  async startListening() {
    this.#unlisten.push(
      await EventService.onPatcherStateChanged((p) => {
        debug('[VariantStateStore] Patcher state changed: ', {
          installedVariants: p?.installed_variants?.length ?? 0,
          possibleUpdates: p?.possible_updates?.length ?? 0
        });
        debug('[VariantStateStore] Scheduling debounced refresh...');
        this.debouncedRefresh();
      })
    );
    this.#unlisten.push(
      await EventService.onStateChanged((a) => {
        const tag = stateTag(a?.state);
        if (tag === 'Verify' || tag === 'Repair') {
          this.isSettling = true;
          debug('[VariantStateStore] Entering Verify/Repair, marking as settling');
        }
        if (tag === 'Idle' && this.#previousTag !== null && this.#previousTag !== 'Idle') {
          debug('[VariantStateStore] Transition to Idle detected, scheduling refresh...');
          this.debouncedRefresh();
          setTimeout(() => {
            this.isSettling = false;
            debug('[VariantStateStore] Settling complete');
          }, 800);
        }
        this.#previousTag = tag;
      })
    );
  }

  stopListening() {
    this.#unlisten.splice(0).forEach((u) => u());
  }
}

export const variantStateStore = new VariantStateStore();

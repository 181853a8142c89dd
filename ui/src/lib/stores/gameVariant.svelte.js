import { EventService, stateTag } from '../services/events.js';
import { VariantService } from '../services/variant.js';
import { error, info } from '../log.js';
import { variantStateStore } from './variantState.svelte.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Effect of each announced activity state: [operationState or null to keep, Info line]
const BACKEND = {
  Installing: ['installing', '[GameVariantStore] Backend is Installing'],
  Patching: ['updating', '[GameVariantStore] Backend is Patching'],
  Verify: ['updating', '[GameVariantStore] Backend is Verifying'],
  Refresh: [null, '[GameVariantStore] Backend is Refreshing'],
  Repair: ['repairing', '[GameVariantStore] Backend is Repairing']
};

class GameVariantStore {
  current = $state('release');
  version = $state('1.0.0');
  operationState = $state('idle');
  error = $state(null);
  isOperating = $state(false);
  backendState = $state(null);
  // Why the last start of the game failed (shown until the next start, operation or variant switch).
  launchError = $state(null);
  #unlisten = [];

  /** The whole record, as components read it. */
  get state() {
    return this;
  }

  setVariant(name) {
    this.current = name;
    this.launchError = null;
    variantStateStore.clearState();
  }

  #fail(r, fallback, line) {
    this.operationState = 'error';
    this.error = r.error || fallback;
    this.isOperating = false;
    error(line, this.error);
    return false;
  }

  #begin(operationState) {
    if (operationState) this.operationState = operationState;
    this.isOperating = true;
    this.error = null;
    this.launchError = null;
  }

  async install(variant, force, installRoot) {
    info('[GameVariantStore] Installing variant: ', variant);
    this.#begin('installing');
    const r = await VariantService.install(variant, force, installRoot);
    if (!r.success) return this.#fail(r, 'Installation failed', '[GameVariantStore] Installation failed: ');
    this.current = variant;
    info('[GameVariantStore] Installation successful, waiting for backend to update...');
    await sleep(1000);
    this.operationState = 'idle';
    this.isOperating = false;
    info('[GameVariantStore] Installation complete, state set to idle');
    return true;
  }

  async #simple(variant, call, operationState, done, fallback, failed) {
    this.#begin(operationState);
    const r = await call(variant);
    if (!r.success) return this.#fail(r, fallback, failed);
    this.operationState = 'idle';
    this.isOperating = false;
    info(done);
    return true;
  }

  update(variant) {
    return this.#simple(variant, VariantService.update, 'updating', '[GameVariantStore] Update successful', 'Update failed', '[GameVariantStore] Update failed: ');
  }

  repair(variant) {
    return this.#simple(variant, VariantService.repair, 'repairing', '[GameVariantStore] Repair successful', 'Repair failed', '[GameVariantStore] Repair failed: ');
  }

  async uninstall(variant) {
    info('[GameVariantStore] Uninstalling variant: ', variant);
    this.#begin(null);
    const r = await VariantService.uninstall(variant);
    if (!r.success) return this.#fail(r, 'Uninstall failed', '[GameVariantStore] Uninstall failed: ');
    this.isOperating = false;
    info('[GameVariantStore] Uninstall successful');
    return true;
  }

  clearError() {
    this.error = null;
    if (this.operationState === 'error') this.operationState = 'idle';
  }

  async startListening() {
    this.#unlisten.push(await EventService.onStateChanged((a) => this.#onState(a)));
    this.#unlisten.push(await EventService.onDownloadProgress(() => {}));
    this.#unlisten.push(await EventService.onUpdateProgress(() => {}));
    this.#unlisten.push(await EventService.onRepairProgress(() => {}));
  }

  #onState(a) {
    info('[GameVariantStore] State changed: ', a);
    this.backendState = a;
    const selected = a?.selected_variant;
    if (typeof selected === 'string' && selected !== '' && selected !== this.current) {
      info('[GameVariantStore] Variant changed in backend: ', selected);
      this.current = selected;
    }
    const tag = stateTag(a?.state);
    if (tag === 'Idle') {
      if (this.isOperating) {
        this.operationState = 'idle';
        this.isOperating = false;
        info('[GameVariantStore] Backend is now Idle, setting operation state to idle');
      }
      return;
    }
    const effect = BACKEND[tag];
    if (!effect) return;
    if (effect[0]) this.operationState = effect[0];
    this.isOperating = true;
    info(effect[1]);
  }

  stopListening() {
    this.#unlisten.splice(0).forEach((u) => u());
  }
}

export const gameVariantStore = new GameVariantStore();

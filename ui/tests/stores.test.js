import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { busy, idle, installFakeBridge, progress, reject } from './fakeBridge.js';

let bridge, variantStateStore, gameVariantStore, patcherStore, downloadStore;

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  bridge = installFakeBridge();
  ({ variantStateStore } = await import('../src/lib/stores/variantState.svelte.js'));
  ({ gameVariantStore } = await import('../src/lib/stores/gameVariant.svelte.js'));
  ({ patcherStore } = await import('../src/lib/stores/patcher.svelte.js'));
  ({ downloadStore } = await import('../src/lib/stores/download.svelte.js'));
  for (const s of [gameVariantStore, patcherStore, downloadStore, variantStateStore]) await s.startListening();
});
afterEach(() => vi.useRealTimers());

const patcherState = (installed = [], updates = []) => ({ app_dir: '/data', master_manifest: null, installed_variants: installed, possible_updates: updates });

describe('VariantStateStore', () => {
  test('three patcher events 200 ms apart give one refresh, 500 ms after the third', async () => {
    bridge.answers.get_variant_state = { type: 'Ready' };
    for (let i = 0; i < 3; i++) {
      bridge.emit('patcher_state_changed', patcherState());
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(bridge.count('get_variant_state')).toBe(0);
    await vi.advanceTimersByTimeAsync(299);
    expect(bridge.count('get_variant_state')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.count('get_variant_state')).toBe(1);
    expect(variantStateStore.buttonState).toBe('play');
  });

  test('Verify then Idle: settling until 800 ms after Idle, one refresh 500 ms after Idle', async () => {
    bridge.answers.get_variant_state = { type: 'Install' };
    bridge.emit('app_state_changed', busy('Verify'));
    expect(variantStateStore.isSettling).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(variantStateStore.isSettling).toBe(true);
    bridge.emit('app_state_changed', idle);
    await vi.advanceTimersByTimeAsync(500);
    expect(bridge.count('get_variant_state')).toBe(1);
    expect(variantStateStore.isSettling).toBe(true);
    await vi.advanceTimersByTimeAsync(300);
    expect(variantStateStore.isSettling).toBe(false);
  });

  test('the first Idle after start schedules no refresh', async () => {
    bridge.emit('app_state_changed', idle);
    bridge.emit('app_state_changed', idle);
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.count('get_variant_state')).toBe(0);
  });

  test.each([
    [{ type: 'Ready' }, 'play', null],
    [{ type: 'Install' }, 'install', null],
    [{ type: 'Updatable', version: '1.2.0' }, 'update', '1.2.0'],
    [{ type: 'Invalid', state: 'Broken' }, 'repair', null],
    [{ type: 'Strange' }, 'loading', null]
  ])('variant state %j gives button %s', async (answer, button, version) => {
    bridge.answers.get_variant_state = answer;
    await variantStateStore.refresh();
    expect(variantStateStore.buttonState).toBe(button);
    expect(variantStateStore.updateVersion).toBe(version);
  });

  test('a failed refresh keeps the last state; without one the button shows error', async () => {
    bridge.answers.get_variant_state = reject({ msg: 'Master manifest not initialized' });
    await variantStateStore.refresh();
    expect(variantStateStore.buttonState).toBe('error');
    expect(variantStateStore.error).toBe('Failed to get variant state');
    bridge.answers.get_variant_state = { type: 'Ready' };
    await variantStateStore.refresh();
    bridge.answers.get_variant_state = reject('x');
    await variantStateStore.refresh();
    expect(variantStateStore.buttonState).toBe('play');
    variantStateStore.clearState();
    expect(variantStateStore.buttonState).toBe('error');
  });
});

describe('DownloadStore', () => {
  const st = () => downloadStore.state;

  test('99 of 100 bytes then Idle: complete for 500 ms, then idle with progress 0', async () => {
    bridge.emit('app_state_changed', busy('Installing'));
    bridge.emit('install_progress', progress(99, 100, 1000));
    expect(st()).toMatchObject({ state: 'downloading', isDownloading: true, progress: 99, downloadedSize: 99, totalSize: 100, downloadSpeed: 1000 });
    bridge.emit('app_state_changed', idle);
    expect(st()).toMatchObject({ state: 'complete', isDownloading: false });
    await vi.advanceTimersByTimeAsync(499);
    expect(st().state).toBe('complete');
    await vi.advanceTimersByTimeAsync(1);
    expect(st()).toMatchObject({ state: 'idle', progress: 0 });
  });

  test('Idle below 99 % keeps the figures', () => {
    bridge.emit('install_progress', progress(50, 100, 10));
    bridge.emit('app_state_changed', idle);
    expect(st()).toMatchObject({ state: 'idle', progress: 50, downloadedSize: 50, downloadSpeed: 10 });
  });

  test('patch download at 50 % and application at 0 % give 25 %', () => {
    bridge.emit('app_state_changed', busy('Patching'));
    bridge.emit('patch_download_progress', progress(50, 100, 2000));
    bridge.emit('patch_apply_progress', progress(0, 300, 9999));
    expect(st()).toMatchObject({ state: 'patching', isPatching: true, progress: 25, totalSize: 400, downloadedSize: 50, downloadSpeed: 2000, patchDownloadProgress: 50, patchApplyProgress: 0 });
  });

  test('a null speed keeps the previous one; a zero total gives 0 %', () => {
    bridge.emit('install_progress', progress(10, 100, 500));
    bridge.emit('install_progress', progress(0, 0, null));
    expect(st()).toMatchObject({ downloadSpeed: 500, progress: 0 });
    bridge.emit('repair_progress', progress(5, 10, null));
    expect(st()).toMatchObject({ state: 'repairing', isRepairing: true, isDownloading: false, progress: 50, downloadSpeed: 500 });
  });

  test.each([
    ['Verify', 'verifying', 'isVerifying'],
    ['Repair', 'repairing', 'isRepairing'],
    ['Installing', 'downloading', 'isDownloading'],
    ['Patching', 'patching', 'isPatching']
  ])('%s sets state %s and only %s', (tag, state, flag) => {
    bridge.emit('install_progress', progress(1, 2, 1));
    bridge.emit('app_state_changed', busy(tag));
    expect(st().state).toBe(state);
    for (const f of ['isDownloading', 'isPatching', 'isRepairing', 'isVerifying']) expect(st()[f]).toBe(f === flag);
    bridge.emit('app_state_changed', busy('Refresh'));
    expect(st().state).toBe('idle');
  });
});

describe('GameVariantStore', () => {
  test.each([
    ['Installing', 'installing', true],
    ['Patching', 'updating', true],
    ['Verify', 'updating', true],
    ['Repair', 'repairing', true],
    ['Refresh', 'idle', true],
    ['UnInstalling', 'idle', false]
  ])('backend %s gives %s, operating %s', (tag, operationState, isOperating) => {
    bridge.emit('app_state_changed', busy(tag));
    expect(gameVariantStore.operationState).toBe(operationState);
    expect(gameVariantStore.isOperating).toBe(isOperating);
    bridge.emit('app_state_changed', idle);
    expect(gameVariantStore.isOperating).toBe(false);
  });

  test('a variant selected in the launcher becomes current', () => {
    bridge.emit('app_state_changed', { state: 'Idle', selected_variant: 'offline' });
    expect(gameVariantStore.current).toBe('offline');
    bridge.emit('app_state_changed', { state: 'Idle', selected_variant: null });
    expect(gameVariantStore.current).toBe('offline');
  });

  test('a failed update ends in error although Idle arrives first; clearError returns to idle', async () => {
    let fail;
    bridge.answers.update_variant = () => new Promise((_, r) => (fail = r));
    const done = gameVariantStore.update('release');
    bridge.emit('app_state_changed', busy('Patching'));
    bridge.emit('app_state_changed', idle);
    fail({ msg: 'Network error' });
    expect(await done).toBe(false);
    expect(gameVariantStore).toMatchObject({ operationState: 'error', error: 'Network error', isOperating: false });
    gameVariantStore.clearError();
    expect(gameVariantStore).toMatchObject({ operationState: 'idle', error: null });
  });

  test('install success waits 1000 ms, then idle', async () => {
    const done = gameVariantStore.install('offline', false, '/g');
    await vi.advanceTimersByTimeAsync(999);
    expect(gameVariantStore).toMatchObject({ current: 'offline', operationState: 'installing' });
    await vi.advanceTimersByTimeAsync(1);
    expect(await done).toBe(true);
    expect(gameVariantStore).toMatchObject({ operationState: 'idle', isOperating: false });
  });
});

describe('PatcherStore', () => {
  test('two updates at once send update_patcher once', async () => {
    let finish;
    bridge.answers.update_patcher = () => new Promise((r) => (finish = r));
    const first = patcherStore.update();
    expect(await patcherStore.update()).toBe(false);
    expect(bridge.logged('[PatcherStore] Update already in progress, skipping')).toBe(true);
    finish(null);
    expect(await first).toBe(true);
    expect(bridge.count('update_patcher')).toBe(1);
    expect(patcherStore.lastUpdateCheck).not.toBeNull();
    bridge.answers.update_patcher = reject({ msg: 'x' });
    expect(await patcherStore.update()).toBe(false);
    expect(patcherStore.error).toBe('Patcher update failed');
  });

  test('lists follow patcher_state_changed wholesale', () => {
    bridge.emit('patcher_state_changed', patcherState(
      [{ variant: 'release', current_version: '1.0.0', install_root: '/g/TessaryStudios/Morrowgale', state: null, version_manifest: {} }],
      [{ variant: 'offline', from: null, to: '2.0.0', total_size: 10 }]));
    expect(patcherStore.installedVariants).toEqual([{ variant: 'release', current_version: '1.0.0', install_root: '/g/TessaryStudios/Morrowgale' }]);
    expect(patcherStore.isVariantInstalled('release')).toBe(true);
    expect(patcherStore.isVariantInstalled('Release')).toBe(false);
    bridge.emit('patcher_state_changed', patcherState());
    expect(patcherStore.possibleUpdates).toEqual([]);
  });
});

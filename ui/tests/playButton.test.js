// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { busy, idle, installFakeBridge, reject } from './fakeBridge.js';

let bridge, target, component, svelte;

async function settle(ms = 10) {
  for (let i = 0; i < 5; i++) {
    await vi.advanceTimersByTimeAsync(ms);
    svelte.flushSync();
  }
}

async function start(answers, props = {}) {
  Object.assign(bridge.answers, {
    get_default_install_path: '/home/p/Games',
    get_disk_space: { total: 0, available: 500 * 1_073_741_824, used: 0 },
    get_disk_kind: { type: 'HDD' },
    get_ram: [16, 8],
    get_vram: [8, 1],
    is_process_running: false,
    ...answers
  });
  const { setupI18n } = await import('../src/lib/i18n/index.js');
  const { waitLocale } = await import('svelte-i18n');
  setupI18n();
  await waitLocale();
  const PlayButton = (await import('../src/lib/components/PlayButton.svelte')).default;
  target = document.createElement('div');
  document.body.appendChild(target);
  component = svelte.mount(PlayButton, { target, props });
  await settle();
}

const main = () => target.querySelector('button[data-state]');
const messages = () => bridge.logs.map((l) => l.message);

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  bridge = installFakeBridge();
  svelte = await import('svelte');
  vi.stubGlobal('localStorage', { getItem: () => null, setItem: () => {} });
});
afterEach(() => {
  svelte.unmount(component);
  target.remove();
  vi.useRealTimers();
});

describe('PlayButton', () => {
  test('start-up: listeners, update_patcher, then one variant state; Ready with the game running shows Stop', async () => {
    await start({ get_variant_state: { type: 'Ready' }, is_process_running: true });
    await settle(100);
    expect(bridge.count('update_patcher')).toBe(1);
    expect(bridge.count('get_variant_state')).toBe(1);
    expect(bridge.calls.find((c) => c.command === 'is_process_running').args).toEqual({ name: 'morrowgale' });
    expect(main().dataset.state).toBe('stop');
    expect(messages()).toContain('[PlayButton] Initialization complete');
  });

  test('the process poll holds the decorative animations while the game runs', async () => {
    let running = true;
    await start({ get_variant_state: { type: 'Ready' }, is_process_running: () => running });
    const { motion } = await import('../src/lib/motion.svelte.js');
    expect(motion.gameRunning).toBe(true);
    running = false;
    await settle(2000);
    expect(motion.gameRunning).toBe(false);
    expect(main().dataset.state).toBe('play');
  });

  test('Updatable while the launcher announces Patching shows downloading, disabled', async () => {
    await start({ get_variant_state: { type: 'Updatable', version: '2.0.0' } });
    await settle(100);
    expect(main().dataset.state).toBe('update');
    bridge.emit('app_state_changed', busy('Patching'));
    await settle();
    expect(main().dataset.state).toBe('downloading');
    expect(main().disabled).toBe(true);
  });

  test('a failed update shows retry; retry refreshes and shows update again', async () => {
    await start({ get_variant_state: { type: 'Updatable', version: '2.0.0' }, update_variant: reject({ msg: 'Network error' }) });
    await settle(100);
    main().click();
    await settle();
    expect(main().dataset.state).toBe('retry');
    const before = bridge.count('get_variant_state');
    main().click();
    await settle();
    expect(bridge.count('get_variant_state')).toBe(before + 1);
    expect(main().dataset.state).toBe('update');
  });

  test('play: a start that fails gives the button back and keeps the reason; one that succeeds too', async () => {
    let finish;
    await start({ get_variant_state: { type: 'Ready' } }, { onclick: () => new Promise((resolve, fail) => (finish = { resolve, fail })) });
    await settle(100);
    main().click();
    await settle();
    expect(main().dataset.state).toBe('loading');
    const { gameVariantStore } = await import('../src/lib/stores/gameVariant.svelte.js');
    finish.fail('No application is registered as handling this file');
    await settle();
    expect(main().dataset.state).toBe('play');
    expect(gameVariantStore.launchError).toBe('No application is registered as handling this file');
    main().click();
    await settle();
    expect(gameVariantStore.launchError).toBe(null);
    finish.resolve();
    await settle();
    expect(main().dataset.state).toBe('play');
    expect(gameVariantStore.launchError).toBe(null);
  });

  test('hosts down at start: Retry; the refresh runs again every 30 s and on a click, until it succeeds', async () => {
    await start({
      update_patcher: reject({ msg: 'request error: Could not connect to server, "pursewarden_manifest.json"' }),
      get_variant_state: reject({ msg: 'No variant selected and no variants available' })
    });
    await settle(100);
    expect(main().dataset.state).toBe('retry');
    expect(bridge.count('update_patcher')).toBe(1);
    await settle(6_000);
    expect(bridge.count('update_patcher')).toBe(2);
    main().click();
    await settle();
    expect(bridge.count('update_patcher')).toBe(3);
    expect(main().dataset.state).toBe('retry');
    Object.assign(bridge.answers, { update_patcher: null, get_variant_state: { type: 'Install' } });
    await settle(6_000);
    await settle(100);
    expect(bridge.count('update_patcher')).toBe(4);
    expect(main().dataset.state).toBe('install');
    await settle(30_000);
    expect(bridge.count('update_patcher')).toBe(4);
  });

  test('a failed install logs the failure, not "Installation completed", and still refreshes the state', async () => {
    await start({
      get_variant_state: { type: 'Install' },
      install_variant: reject({ msg: 'IO error: Permission denied (os error 13)' })
    });
    bridge.emit('patcher_state_changed', { app_dir: '/d', installed_variants: [], possible_updates: [{ variant: 'release', from: null, to: '1.0.0', total_size: 5 }] });
    await settle(100);
    main().click();
    await settle();
    [...target.querySelectorAll('footer button')].pop().click();
    bridge.emit('app_state_changed', busy('Installing'));
    bridge.emit('app_state_changed', idle);
    await settle(500);
    await settle(300);
    const log = messages();
    expect(log).toContain('[PlayButton] Installation failed: Access denied. Please choose a different installation folder or run the launcher as administrator.');
    expect(log.some((m) => m.startsWith('[PlayButton] Installation completed'))).toBe(false);
    expect(bridge.count('set_current_variant')).toBe(0);
    expect(bridge.count('update_patcher')).toBe(2);
    expect(log).toContain('[PlayButton] Refreshing variant state...');
    expect(main().dataset.state).toBe('retry');
  });
});

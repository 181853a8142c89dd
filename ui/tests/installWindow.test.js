// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeBridge, reject } from './fakeBridge.js';

const GIB = 1_073_741_824;
let bridge, component, props, target, patcherStore, flushSync, mount, unmount;

async function settle() {
  for (let i = 0; i < 5; i++) {
    await vi.advanceTimersByTimeAsync(10);
    flushSync();
  }
}

async function open(answers = {}, updates = [{ variant: 'release', from: null, to: '1.2.0', total_size: null }]) {
  Object.assign(bridge.answers, {
    get_default_install_path: '/home/p/Games',
    get_disk_space: { total: 100 * GIB, available: 12.4 * GIB, used: 0 },
    get_disk_kind: { type: 'SSD' },
    get_ram: [3, 1],
    get_vram: [1, 0],
    ...answers
  });
  const { setupI18n } = await import('../src/lib/i18n/index.js');
  const { waitLocale } = await import('svelte-i18n');
  setupI18n();
  await waitLocale();
  ({ patcherStore } = await import('../src/lib/stores/patcher.svelte.js'));
  await patcherStore.startListening();
  bridge.emit('patcher_state_changed', { app_dir: '/d', installed_variants: [], possible_updates: updates });
  const InstallWindow = (await import('../src/lib/components/InstallWindow.svelte')).default;
  props = { onClose: vi.fn(), onInstall: vi.fn() };
  target = document.createElement('div');
  document.body.appendChild(target);
  component = mount(InstallWindow, { target, props: { isOpen: true, ...props } });
  await settle();
}

const text = () => target.textContent;
const installButton = () => [...target.querySelectorAll('footer button')].pop();
const field = () => target.querySelector('input');

async function type(value) {
  field().value = value;
  field().dispatchEvent(new Event('input', { bubbles: true }));
  await settle();
}

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  bridge = installFakeBridge();
  ({ flushSync, mount, unmount } = await import('svelte'));
  vi.stubGlobal('localStorage', { getItem: () => null, setItem: () => {} });
});
afterEach(() => {
  unmount(component);
  target.remove();
  vi.useRealTimers();
});

describe('InstallWindow', () => {
  test('12.4 GB free of an estimated 16 GB: low-space box, estimate note, Install blocked', async () => {
    await open();
    expect(field().value).toBe('/home/p/Games');
    expect(text()).toContain('12.4 GB');
    expect(text()).toContain('16.0 GB');
    expect(text()).toContain('SSD');
    expect(text()).toContain('Please free up disk space or choose a different drive.');
    expect(text()).toContain('Geschätzte Größe wird verwendet. Die tatsächliche Größe kann abweichen.');
    expect(text()).toContain('⚠️ Your GPU has less than 2GB VRAM. The game may not run properly.');
    expect(text()).not.toContain('Your system has less than 4GB RAM');
    installButton().click();
    expect(props.onInstall).not.toHaveBeenCalled();
  });

  test('a failed space lookup: no storage box and Install enabled', async () => {
    await open({ get_disk_space: reject('Could not find disk information for path: /home/p/Games') });
    expect(target.querySelector('[data-testid="storage"]')).toBeNull();
    installButton().click();
    expect(props.onInstall).toHaveBeenCalledWith({ installPath: '/home/p/Games', version: 'release' });
    expect(props.onClose).toHaveBeenCalled();
  });

  test.each([
    ['Path "/usr" is not valid on this OS', 'System folders are not allowed for game installation.'],
    ['Path "/home/p/Dropbox" is in a cloud sync folder', 'Cloud sync folders (OneDrive, Dropbox, Google Drive, iCloud) are not allowed'],
    ['Directory "/nope" does not exist', 'This directory does not exist.'],
    ['something else', 'This folder is not allowed.']
  ])('a rejected location "%s" shows its message and blocks Install', async (msg, shown) => {
    await open({ get_disk_space: { total: 0, available: 500 * GIB, used: 0 } });
    bridge.answers.validate_install_path = reject({ msg });
    await type('/somewhere');
    expect(target.querySelector('[data-testid="validation"]').textContent).toContain(shown);
    installButton().click();
    expect(props.onInstall).not.toHaveBeenCalled();
    expect(bridge.calls.filter((c) => c.command === 'validate_install_path').pop().args).toEqual({ path: '/somewhere' });
  });

  test('clearing the field fetches the default location again', async () => {
    await open();
    await type('');
    expect(bridge.count('get_default_install_path')).toBe(2);
    expect(field().value).toBe('/home/p/Games');
  });

  test('two installable variants: the first is preselected and highlighted; sizes known need no estimate', async () => {
    await open({}, [
      { variant: 'release', from: '1.0.0', to: '1.2.0', total_size: 9 },
      { variant: 'offline', from: null, to: '1.1.0', total_size: 2 * GIB },
      { variant: 'beta', from: null, to: '0.9.0', total_size: 3 * GIB }
    ]);
    const cards = [...target.querySelectorAll('[data-selected]')];
    expect(cards.map((c) => c.dataset.selected)).toEqual(['true', 'false']);
    expect(cards[0].textContent).toContain('Offline');
    expect(cards[0].textContent).toContain('Offline mode for playing without internet connection');
    expect(cards[1].textContent).toContain('Game version');
    expect(text()).not.toContain('Geschätzte');
    expect(text()).toContain('2.0 GB');
  });

  test('a press inside the dialog released on the backdrop does not close it; both on the backdrop do', async () => {
    await open();
    const backdrop = target.querySelector('[role="presentation"]');
    const dialog = target.querySelector('[role="dialog"]');
    dialog.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    backdrop.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
    expect(props.onClose).not.toHaveBeenCalled();
    backdrop.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    backdrop.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });
});

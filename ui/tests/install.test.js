import { beforeEach, describe, expect, test } from 'vitest';
import { installFakeBridge } from './fakeBridge.js';
import { installBlocked, installableVariants, memoryWarningKey, requiredGb, validationMessageKey } from '../src/lib/install.js';

let bridge;
beforeEach(() => {
  bridge = installFakeBridge();
});

describe('install window checks', () => {
  test.each([
    [{ msg: 'Path "/usr/games" is not valid on this OS' }, 'errors.error_system_folder'],
    [{ msg: 'Path "/home/p/Dropbox" is in a cloud sync folder' }, 'errors.error_cloud_sync_folder'],
    [{ msg: 'Directory "/nope" does not exist' }, 'errors.error_directory_not_exist'],
    [{ msg: 'Path "/etc/passwd" is not a directory' }, 'errors.error_not_a_directory'],
    [{ msg: 'No write permission for directory "/srv"' }, 'errors.error_no_permission'],
    ['Directory is READONLY', 'errors.error_no_permission'],
    ['invalid path ""', 'errors.error_invalid_path'],
    [{ msg: 'Invalid path: it does not exist' }, 'errors.error_directory_not_exist'],
    [{ msg: 'something odd' }, 'installation.invalid_folder']
  ])('rejection %j shows %s', (rejection, key) => {
    expect(validationMessageKey(rejection)).toBe(key);
    expect(bridge.logged('[InstallWindow] Unknown validation error: ')).toBe(key === 'installation.invalid_folder');
  });

  test('installable variants are the updates without an installed version', () => {
    const updates = [
      { variant: 'release', from: '1.0.0', to: '1.1.0', total_size: 5 },
      { variant: 'offline', from: null, to: '2.0.0', total_size: null },
      { variant: 'beta', from: null, to: '3.0.0', total_size: 2 * 1_073_741_824 },
      { variant: 'zero', from: null, to: '1.0.0', total_size: 0 }
    ];
    expect(installableVariants(updates)).toEqual([
      { variant: 'offline', version: '2.0.0', size: null },
      { variant: 'beta', version: '3.0.0', size: 2 * 1_073_741_824 },
      { variant: 'zero', version: '1.0.0', size: null }
    ]);
  });

  test.each([
    [null, 16],
    [0, 16],
    [2 * 1_073_741_824, 2],
    [1_610_612_736, 1.5]
  ])('size %s requires %d GB', (size, gb) => expect(requiredGb(size)).toBe(gb));

  test.each([
    ['', 12.4, 16, true],
    ['', 0, 16, false],
    ['', 20, 16, false],
    ['errors.error_invalid_path', 20, 16, true]
  ])('message "%s", %d GB free of %d needed: blocked %s', (validationMessage, availableGb, need, blocked) =>
    expect(installBlocked({ validationMessage, availableGb, requiredGb: need })).toBe(blocked));

  test.each([
    [3, 8, 'installation.insufficient_system_ram'],
    [3, 1, 'installation.insufficient_gpu_vram'],
    [16, 1, 'installation.insufficient_gpu_vram'],
    [4, 2, '']
  ])('RAM %d GiB, VRAM %d GiB: "%s"', (ram, vram, key) => expect(memoryWarningKey(ram, vram)).toBe(key));
});

import { beforeEach, describe, expect, test } from 'vitest';
import { installFakeBridge, reject } from './fakeBridge.js';
import { CommandService, commands } from '../src/lib/services/commands.js';
import { VariantService } from '../src/lib/services/variant.js';

let bridge;
beforeEach(() => {
  bridge = installFakeBridge();
});

const missing = 'Directory does not exist: /home/p/Games';
const ACCESS = 'Access denied. Please choose a different installation folder or run the launcher as administrator.';

describe('CommandService.execute', () => {
  test.each([
    ['a record with msg', { msg: missing }, missing],
    ['a plain text', 'state is locked', 'state is locked'],
    ['an error object', new Error('boom'), 'boom'],
    ['a record with an empty msg', { msg: '' }, 'Failed to install variant'],
    ['a number', 42, 'Failed to install variant'],
    ['null', null, 'Failed to install variant']
  ])('a rejection that is %s', async (_, value, message) => {
    bridge.answers.install_variant = reject(value);
    const r = await CommandService.execute(() => commands.installVariant('release', '/tmp', false), 'Failed to install variant', 'install_variant');
    expect(r).toEqual({ success: false, error: { type: 'invoke', message, details: value } });
    expect(r.error.details).toBe(value);
  });

  test('a resolved call gives its data and the exact arguments were sent', async () => {
    bridge.answers.get_disk_space = { available: 5 };
    expect(await CommandService.execute(() => commands.getDiskSpace('/x'))).toEqual({ success: true, data: { available: 5 } });
    expect(bridge.calls).toEqual([{ command: 'get_disk_space', args: { path: '/x' } }]);
    await CommandService.execute(() => commands.installVariant('offline', '/games', false));
    expect(bridge.calls[1]).toEqual({ command: 'install_variant', args: { variant: 'offline', installRoot: '/games', force: false } });
  });

  test('the default message without one given', async () => {
    const r = await CommandService.execute(() => Promise.reject({}));
    expect(r.error.message).toBe('Command execution failed');
  });
});

describe('VariantService access-denied rewrite', () => {
  test.each([
    ['install', 'install_variant', 'IO error: Access is denied. (os error 5)', ACCESS],
    ['install', 'install_variant', 'failed to create folder: Permission denied (os error 13)', ACCESS],
    ['install', 'install_variant', 'Directory does not exist', 'Directory does not exist'],
    ['update', 'update_variant', 'IO error: Access is denied. (os error 5)', 'IO error: Access is denied. (os error 5)'],
    ['repair', 'repair_variant', 'Permission denied (os error 13)', 'Permission denied (os error 13)']
  ])('%s rejected with "%s"', async (op, command, text, shown) => {
    bridge.answers[command] = reject({ msg: text });
    const r = op === 'install' ? await VariantService.install('release', false, '/g') : await VariantService[op]('release');
    expect(r).toEqual({ success: false, error: shown });
  });

  test('success and its log lines', async () => {
    expect(await VariantService.uninstall('release')).toEqual({ success: true });
    expect(bridge.logs.map((l) => l.message)).toEqual([
      '[VariantService] 🗑️ Uninstall requested',
      '[VariantService] 🚀 Calling backend uninstall_variant command...',
      '[VariantService] ✅ Uninstall command succeeded'
    ]);
  });
});

test('a log line carries its writer as location', async () => {
  const seen = [];
  bridge.log = (level, message, location) => seen.push({ level, message, location });
  const { warn } = await import('../src/lib/log.js');
  (function namedWriter() {
    warn('[Test] ', { a: 1 }, ' ', new TypeError('bad'));
  })();
  expect(seen).toEqual([{ level: 4, message: '[Test] {"a":1} TypeError: bad', location: expect.stringContaining('namedWriter') }]);
});

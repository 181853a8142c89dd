import { describe, expect, test } from 'vitest';
import { deriveButtonState, deriveStatusView, variantButtonState, variantNames } from '../src/lib/play.js';

const download = (over = {}) => ({ state: 'idle', isDownloading: false, isPatching: false, isRepairing: false, isVerifying: false, ...over });
const tagged = (tag) => ({ state: tag === 'Idle' ? 'Idle' : { [tag]: null }, selected_variant: 'release' });

describe('button state', () => {
  const base = { backendState: tagged('Idle'), download: download(), operationState: 'idle', buttonState: 'play', processName: 'Morrowgale', running: false };
  test.each([
    ['Ready and running', { running: true }, 'stop'],
    ['Ready and running without a process name', { running: true, processName: '' }, 'play'],
    ['Updatable while Patching', { buttonState: 'update', backendState: tagged('Patching') }, 'downloading'],
    ['Verify announced', { backendState: tagged('Verify'), operationState: 'error' }, 'verifying'],
    ['Repair announced', { backendState: tagged('Repair') }, 'repairing'],
    ['repairing operation', { operationState: 'repairing' }, 'repairing'],
    ['verifying download phase', { download: download({ isVerifying: true }) }, 'verifying'],
    ['updating operation', { operationState: 'updating' }, 'downloading'],
    ['patch progress', { download: download({ state: 'patching' }) }, 'downloading'],
    ['failed operation', { operationState: 'error', buttonState: 'update' }, 'retry'],
    ['no variant state', { buttonState: 'error' }, 'error'],
    ['no variant state, the refresh from the hosts failed', { buttonState: 'error', refreshFailed: true }, 'retry'],
    ['the same while the refresh runs again', { buttonState: 'error', refreshFailed: true, refreshing: true }, 'loading'],
    ['a variant state although the refresh failed', { buttonState: 'play', refreshFailed: true }, 'play'],
    ['no backend state yet', { backendState: null, buttonState: 'install' }, 'install']
  ])('%s', (_, over, state) => expect(deriveButtonState({ ...base, ...over })).toBe(state));
});

describe('status panel', () => {
  const base = { download: download(), backendState: tagged('Idle'), isLoading: false, isSettling: false, buttonState: 'play', variantState: { type: 'Ready' } };
  test.each([
    ['no variant state', { variantState: null, buttonState: 'error' }, 'placeholder'],
    ['no variant state, the hosts cannot be reached', { variantState: null, buttonState: 'error', refreshFailed: true }, 'unreachable'],
    ['the hosts cannot be reached, but the variant state is known', { refreshFailed: true }, 'ready'],
    ['loading', { isLoading: true }, 'placeholder'],
    ['settling after a verification', { isSettling: true }, 'verifying'],
    ['the game could not be started', { launchError: 'no handler' }, 'launchFailed'],
    ['a failed start during a verification', { launchError: 'no handler', backendState: tagged('Verify') }, 'verifying'],
    ['Verify announced', { backendState: tagged('Verify'), download: download({ state: 'verifying', isVerifying: true }) }, 'verifying'],
    ['repair progress', { download: download({ state: 'repairing', isRepairing: true }) }, 'repairing'],
    ['ready', {}, 'ready'],
    ['update', { buttonState: 'update' }, 'update'],
    ['install', { buttonState: 'install' }, 'install'],
    ['repair', { buttonState: 'repair' }, 'repair'],
    ['patching', { buttonState: 'update', download: download({ state: 'patching', isPatching: true }) }, 'patching'],
    ['downloading with no variant state', { variantState: null, buttonState: 'error', download: download({ state: 'downloading', isDownloading: true }) }, 'downloading'],
    ['complete', { buttonState: 'install', download: download({ state: 'complete' }) }, 'readyToDownload']
  ])('%s', (_, over, view) => expect(deriveStatusView({ ...base, ...over })).toBe(view));
});

test.each([
  ['update to the installed version', 'update', '1.0.0', '1.0.0', 'play'],
  ['update to a newer version', 'update', '2.0.0', '1.0.0', 'update'],
  ['update of a variant not installed', 'update', '2.0.0', undefined, 'update'],
  ['play', 'play', null, '1.0.0', 'play']
])('variant button state: %s', (_, state, to, installed, shown) => expect(variantButtonState(state, to, installed)).toBe(shown));

test.each([
  [[], [], ['release', 'offline']],
  [[{ variant: 'release' }], [{ variant: 'offline' }, { variant: 'release' }], ['release', 'offline']],
  [[], [{ variant: 'beta' }], ['beta']]
])('variant names of %j and %j', (installed, updates, names) => expect(variantNames(installed, updates)).toEqual(names));

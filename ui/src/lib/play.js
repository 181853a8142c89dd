import { stateTag } from './services/events.js';

/** The main button's state, first match (see PlayButton). */
export function deriveButtonState({ backendState, download, operationState, buttonState, processName, running, onVariantState, refreshFailed = false, refreshing = false }) {
  const tag = stateTag(backendState?.state);
  if (tag === 'Verify') return 'verifying';
  if (tag === 'Repair') return 'repairing';
  if (tag === 'Installing' || tag === 'Patching') return 'downloading';
  if (download.state === 'repairing' || download.isRepairing || operationState === 'repairing') return 'repairing';
  if (download.state === 'verifying' || download.isVerifying) return 'verifying';
  if (operationState === 'installing' || operationState === 'updating' || download.state === 'downloading' ||
      download.state === 'patching' || download.isDownloading || download.isPatching) return 'downloading';
  if (operationState === 'error') return 'retry';
  // No variant state because the refresh from the hosts failed: offer to run it again.
  if (buttonState === 'error' && refreshFailed) return refreshing ? 'loading' : 'retry';
  onVariantState?.();
  if (buttonState === 'play' && processName && running) return 'stop';
  return buttonState;
}

/** The button state of the variant state; an update to the version already installed (a list from before
 * the install) offers play. */
export function variantButtonState(buttonState, updateVersion, installedVersion) {
  return buttonState === 'update' && updateVersion != null && updateVersion === installedVersion ? 'play' : buttonState;
}

/** What the status panel shows, first match (see StatusPanel). */
export function deriveStatusView({ download, backendState, isLoading, isSettling, buttonState, variantState, launchError = null, refreshFailed = false }) {
  const tag = stateTag(backendState?.state);
  const busy = ['downloading', 'patching', 'repairing', 'verifying'].includes(download.state) ||
    download.isDownloading || download.isPatching || download.isRepairing || download.isVerifying;
  const verifying = download.state === 'verifying' || tag === 'Verify';
  const repairing = download.state === 'repairing' || tag === 'Repair';
  if (!busy && !variantState && refreshFailed) return 'unreachable';
  if (!busy && (isLoading || buttonState === 'loading' || !variantState)) return 'placeholder';
  if (verifying || isSettling) return 'verifying';
  if (repairing) return 'repairing';
  if (buttonState === 'play') return launchError ? 'launchFailed' : 'ready';
  if (buttonState === 'update' && download.state === 'idle') return 'update';
  if (buttonState === 'install' && download.state === 'idle') return 'install';
  if (buttonState === 'repair' && !isSettling) return 'repair';
  if (download.state === 'patching' || download.isPatching) return 'patching';
  if (download.state === 'downloading' || download.isDownloading) return 'downloading';
  return 'readyToDownload';
}

/** Variant names of the selector: installed, then updates, each once; else release and offline. */
export function variantNames(installed, updates) {
  const names = [...new Set([...installed, ...updates].map((v) => v.variant))];
  return names.length ? names : ['release', 'offline'];
}

export const capitalise = (s) => (s ? s[0].toUpperCase() + s.slice(1) : s);

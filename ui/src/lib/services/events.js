import { listen } from '../bridge.js';
import { debug, info } from '../log.js';

export const BackendEvents = {
  STATE_CHANGED: 'app_state_changed',
  DOWNLOAD_PROGRESS: 'download_progress',
  INSTALL_PROGRESS: 'install_progress',
  PATCH_DOWNLOAD_PROGRESS: 'patch_download_progress',
  PATCH_APPLY_PROGRESS: 'patch_apply_progress',
  UPDATE_PROGRESS: 'update_progress',
  PATCHER_STATE_CHANGED: 'patcher_state_changed',
  REPAIR_PROGRESS: 'repair_progress'
};

const on = (name, note) => (handler) =>
  listen(name, (event) => {
    note?.(event);
    handler(event.payload);
  });

export const EventService = {
  onStateChanged: on(BackendEvents.STATE_CHANGED),
  onDownloadProgress: on(BackendEvents.DOWNLOAD_PROGRESS, (e) => info('[EventService] download_progress event received: ', e.payload)),
  onUpdateProgress: on(BackendEvents.UPDATE_PROGRESS),
  onInstallProgress: on(BackendEvents.INSTALL_PROGRESS, (e) => debug('[EventService] install_progress event received: ', e.payload)),
  onPatcherStateChanged: on(BackendEvents.PATCHER_STATE_CHANGED, (e) =>
    debug('[EventService] patcher_state_changed event received: ', {
      eventId: e.id,
      payload: e.payload,
      payloadType: e.payload === null ? 'object' : typeof e.payload,
      payloadKeys: e.payload && typeof e.payload === 'object' ? Object.keys(e.payload) : []
    })
  ),
  onRepairProgress: on(BackendEvents.REPAIR_PROGRESS),
  onPatchDownloadProgress: on(BackendEvents.PATCH_DOWNLOAD_PROGRESS),
  onPatchApplyProgress: on(BackendEvents.PATCH_APPLY_PROGRESS)
};

/** The tag of an ActivityState: the text itself, else the record's first key. */
export function stateTag(state) {
  if (typeof state === 'string') return state;
  if (state && typeof state === 'object') return Object.keys(state)[0] ?? null;
  return null;
}

import { EventService, stateTag } from '../services/events.js';
import { debug, info, trace } from '../log.js';

const initial = () => ({
  isDownloading: false,
  isPatching: false,
  isRepairing: false,
  isVerifying: false,
  progress: 0,
  downloadedSize: 0,
  totalSize: 0,
  downloadSpeed: 0,
  state: 'idle',
  patchDownloadProgress: 0,
  patchDownloadSize: 0,
  patchDownloadTotal: 0,
  patchApplyProgress: 0,
  patchApplySize: 0,
  patchApplyTotal: 0
});

const percent = (current, total) => (total === 0 ? 0 : (current / total) * 100);
const FLAGS = ['isDownloading', 'isPatching', 'isRepairing', 'isVerifying'];

class DownloadStore {
  #s = $state(initial());
  #unlisten = [];

  get state() {
    return this.#s;
  }

  #only(flag, state) {
    for (const f of FLAGS) this.#s[f] = f === flag;
    this.#s.state = state;
  }

  #speed(p) {
    if (p.bytes_per_second !== null && p.bytes_per_second !== undefined) this.#s.downloadSpeed = p.bytes_per_second;
  }

  #transfer(p) {
    this.#s.downloadedSize = p.bytes_current;
    this.#s.totalSize = p.bytes_total;
    this.#s.progress = percent(p.bytes_current, p.bytes_total);
    this.#speed(p);
  }

  #clearPatch() {
    Object.assign(this.#s, { patchDownloadProgress: 0, patchDownloadSize: 0, patchDownloadTotal: 0, patchApplyProgress: 0, patchApplySize: 0, patchApplyTotal: 0 });
  }

  #patch(p, which) {
    console.log(`patch ${which} progress`, p);
    const s = this.#s;
    s.isPatching = true;
    s.isDownloading = false;
    s.state = 'patching';
    s[`patch${which}Size`] = p.bytes_current;
    s[`patch${which}Total`] = p.bytes_total;
    s[`patch${which}Progress`] = percent(p.bytes_current, p.bytes_total);
    if (which === 'Download') this.#speed(p);
    s.progress = s.patchDownloadProgress * 0.5 + s.patchApplyProgress * 0.5;
    s.totalSize = s.patchDownloadTotal + s.patchApplyTotal;
    s.downloadedSize = s.patchDownloadSize + s.patchApplySize;
  }

  #onState(a) {
    debug('[DownloadStore] App state changed: ', a);
    const s = this.#s;
    switch (stateTag(a?.state)) {
      case 'Idle':
        info('[DownloadStore] Resetting to idle state');
        for (const f of FLAGS) s[f] = false;
        if (s.progress >= 99) {
          s.state = 'complete';
          setTimeout(() => {
            s.state = 'idle';
            s.progress = 0;
            this.#clearPatch();
          }, 500);
        } else {
          s.state = 'idle';
        }
        break;
      case 'Installing':
        this.#only('isDownloading', 'downloading');
        break;
      case 'Patching':
        this.#only('isPatching', 'patching');
        this.#clearPatch();
        break;
      case 'Verify':
        info('[DownloadStore] Verify state detected');
        this.#only('isVerifying', 'verifying');
        break;
      case 'Repair':
        info('[DownloadStore] Repair state detected');
        this.#only('isRepairing', 'repairing');
        break;
      case 'Refresh':
        s.state = 'idle';
        break;
    }
  }

  async startListening() {
    const s = this.#s;
    this.#unlisten.push(
      await EventService.onInstallProgress((p) => {
        trace('[DownloadStore] Install progress: ', p);
        s.isDownloading = true;
        s.state = 'downloading';
        this.#transfer(p);
      }),
      await EventService.onStateChanged((a) => this.#onState(a)),
      await EventService.onRepairProgress((p) => {
        info('[DownloadStore] Repair progress: ', p);
        s.isRepairing = true;
        s.isDownloading = false;
        s.isPatching = false;
        s.state = 'repairing';
        this.#transfer(p);
      }),
      await EventService.onPatchDownloadProgress((p) => this.#patch(p, 'Download')),
      await EventService.onPatchApplyProgress((p) => this.#patch(p, 'Apply'))
    );
  }

  stopListening() {
    this.#unlisten.splice(0).forEach((u) => u());
  }
}

export const downloadStore = new DownloadStore();

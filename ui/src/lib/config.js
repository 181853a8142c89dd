// Build settings, passed in by the build as VITE_* variables; the shell's own host settings win.
import { shellSettings } from './bridge.js';

const env = import.meta.env ?? {};
const shell = shellSettings();
const slash = (u) => (u.endsWith('/') ? u : `${u}/`);

export const CONTENT_BASE_URL = slash(shell.contentBaseUrl || env.VITE_CONTENT_BASE_URL || 'https://content.tessary.invalid/tessary/Morrowgale/');
export const GAME_WEB_URL = (shell.gameWebUrl || env.VITE_GAME_WEB_URL || 'https://www.tessary.invalid').replace(/\/+$/, '');
export const NEWS_URL = `${GAME_WEB_URL}/news-manifest.json`;
export const SCHEDULE_URL = `${CONTENT_BASE_URL}test_schedule.json`;
export const LINKS = {
  website: GAME_WEB_URL,
  discord: env.VITE_LINK_DISCORD || 'https://chat.tessary.invalid/morrowgale',
  youtube: env.VITE_LINK_YOUTUBE || 'https://video.tessary.invalid/morrowgale',
  patreon: env.VITE_LINK_PATREON || 'https://fund.tessary.invalid/morrowgale',
  support: env.VITE_LINK_SUPPORT || 'https://feedback.tessary.invalid/morrowgale'
};
// The launcher's version (set once by the build): the running executable's, else the page build's.
export const LAUNCHER_VERSION = shell.launcherVersion || env.VITE_LAUNCHER_VERSION || '';

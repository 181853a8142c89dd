import { invoke } from '../bridge.js';

/** The failure text of a rejection value, or `fallback`. */
export function rejectionMessage(value, fallback) {
  if (value && typeof value === 'object' && !(value instanceof Error) && typeof value.msg === 'string' && value.msg !== '') return value.msg;
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  return fallback;
}

export const CommandService = {
  /** Runs one command call; never rejects. */
  async execute(call, defaultMessage = 'Command execution failed', command = 'unknown') {
    try {
      return { success: true, data: await call() };
    } catch (v) {
      console.error(`Command ${command} failed:`, v);
      return { success: false, error: { type: 'invoke', message: rejectionMessage(v, defaultMessage), details: v } };
    }
  }
};

export const commands = {
  updatePatcher: () => invoke('update_patcher'),
  getVariantState: () => invoke('get_variant_state'),
  setCurrentVariant: (variant) => invoke('set_current_variant', { variant }),
  installVariant: (variant, installRoot, force) => invoke('install_variant', { variant, installRoot, force }),
  uninstallVariant: (variant) => invoke('uninstall_variant', { variant }),
  updateVariant: (variant) => invoke('update_variant', { variant }),
  repairVariant: (variant) => invoke('repair_variant', { variant }),
  validateInstallPath: (path) => invoke('validate_install_path', { path }),
  getDefaultInstallPath: () => invoke('get_default_install_path'),
  openInstallFolder: (variant) => invoke('open_install_folder', { variant }),
  openUrl: (url) => invoke('open_url_command', { url }),
  getDiskSpace: (path) => invoke('get_disk_space', { path }),
  getDiskKind: (path) => invoke('get_disk_kind', { path }),
  openLauncherLogFolder: () => invoke('open_launcher_log_file_folder'),
  openGameLogFolder: () => invoke('open_game_log_file_folder'),
  resetUserSettings: () => invoke('reset_user_settings'),
  getVram: () => invoke('get_vram'),
  getRam: () => invoke('get_ram'),
  isProcessRunning: (name) => invoke('is_process_running', { name }),
  killProcessByName: (name) => invoke('kill_process_by_name', { name })
};

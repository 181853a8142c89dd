import { CommandService, commands } from './commands.js';
import { error, info } from '../log.js';

const ACCESS_DENIED = 'Access denied. Please choose a different installation folder or run the launcher as administrator.';
const accessDenied = (m) => ['Access is denied', 'os error 5', 'Permission denied', 'os error 13'].some((t) => m.includes(t));

function operation(icon, requested, command, call, defaultMessage, succeeded, failed, rewrite) {
  return async (...args) => {
    info(`[VariantService] ${icon} ${requested} requested`);
    info(`[VariantService] 🚀 Calling backend ${command} command...`);
    const r = await CommandService.execute(() => call(...args), defaultMessage, command);
    if (r.success) {
      info(`[VariantService] ✅ ${succeeded} command succeeded`);
      return { success: true };
    }
    error(`[VariantService] ❌ ${failed} command failed: `, r.error.message);
    return { success: false, error: rewrite ? rewrite(r.error.message) : r.error.message };
  };
}

export const VariantService = {
  install: operation('📥', 'Install', 'install_variant', (variant, force, installRoot) => commands.installVariant(variant, installRoot, force),
    'Failed to install variant', 'Installation', 'Installation', (m) => (accessDenied(m) ? ACCESS_DENIED : m)),
  update: operation('🔄', 'Update', 'update_variant', commands.updateVariant, 'Failed to update variant', 'Update', 'Update'),
  repair: operation('🔧', 'Repair', 'repair_variant', commands.repairVariant, 'Failed to repair variant', 'Repair', 'Repair'),
  uninstall: operation('🗑️', 'Uninstall', 'uninstall_variant', commands.uninstallVariant, 'Failed to uninstall variant', 'Uninstall', 'Uninstall')
};

export const PatcherService = {
  async update() {
    const r = await CommandService.execute(commands.updatePatcher, 'Failed to update patcher', 'update_patcher');
    if (!r.success) error('[PatcherService] Update failed: ', r.error);
    return r.success;
  }
};

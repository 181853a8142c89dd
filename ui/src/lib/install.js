import { warn } from './log.js';

export const GIB = 1_073_741_824;
export const ESTIMATED_GB = 16;

/** Variants not yet installed, with their latest version and size (null when unknown). */
export function installableVariants(possibleUpdates) {
  return possibleUpdates
    .filter((u) => u.from === null || u.from === undefined)
    .map((u) => ({ variant: u.variant, version: u.to, size: u.total_size ? Number(u.total_size) : null }));
}

export const requiredGb = (size) => (size > 0 ? size / GIB : ESTIMATED_GB);

const RULES = [
  [['not valid on this os'], 'errors.error_system_folder'],
  [['cloud sync'], 'errors.error_cloud_sync_folder'],
  [['does not exist'], 'errors.error_directory_not_exist'],
  [['not a directory'], 'errors.error_not_a_directory'],
  [['permission', 'readonly'], 'errors.error_no_permission'],
  [['invalid'], 'errors.error_invalid_path']
];

/** The dictionary key of the message for a rejected location check. */
export function validationMessageKey(rejection) {
  const raw = rejection && typeof rejection === 'object' && 'msg' in rejection ? rejection.msg : rejection;
  const text = String(raw).toLowerCase();
  const rule = RULES.find(([words]) => words.some((w) => text.includes(w)));
  if (rule) return rule[1];
  warn('[InstallWindow] Unknown validation error: ', text);
  return 'installation.invalid_folder';
}

/** The memory warning key for RAM and VRAM totals in GiB (graphics memory wins). */
export function memoryWarningKey(ramGb, vramGb) {
  if (vramGb < 2) return 'installation.insufficient_gpu_vram';
  if (ramGb < 4) return 'installation.insufficient_system_ram';
  return '';
}

export const installBlocked = ({ validationMessage, availableGb, requiredGb: need }) =>
  Boolean(validationMessage) || (availableGb > 0 && availableGb < need);

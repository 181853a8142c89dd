export const formatPercent = (value) => `${Math.round(value)}%`;

export const formatSpeed = (bytesPerSecond) => `${((bytesPerSecond * 8) / 1_000_000).toFixed(1)} Mbit/s`;

const UNITS = ['B', 'KB', 'MB', 'GB'];

export function formatSize(n) {
  if (n === 0) return '0 B';
  const i = Math.min(3, Math.floor(Math.log(n) / Math.log(1024)));
  return `${parseFloat((n / 1024 ** i).toFixed(2))} ${UNITS[i]}`;
}

export function formatRemaining(totalSize, downloadedSize, speed) {
  if (!speed) return '';
  const seconds = (totalSize - downloadedSize) / speed;
  if (seconds <= 0) return '';
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = Math.floor(seconds % 60);
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

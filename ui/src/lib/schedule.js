export const HOUR_MS = 3_600_000;
export const FINISH_MS = 6 * HOUR_MS;

/** Start, end and finish limit of a schedule document; throws with the card's error texts. */
export function parseSchedule(doc) {
  const date = doc?.Date ?? doc?.date;
  const hours = doc?.Duration_H ?? doc?.duration_h;
  if (date === undefined || date === null || hours === undefined || hours === null) throw new Error('Missing Date or Duration field');
  const start = new Date(date);
  if (Number.isNaN(start.getTime())) throw new Error('Invalid Date value');
  const h = typeof hours === 'number' ? hours : typeof hours === 'string' && hours.trim() !== '' ? Number(hours) : NaN;
  if (!Number.isFinite(h)) throw new Error('Invalid Duration value');
  const startMs = start.getTime();
  const end = startMs + Math.trunc(h * HOUR_MS);
  return { start: startMs, end, finish: end + FINISH_MS };
}

/** The card state at `now` for a parsed schedule (null: none loaded), given the current state. */
export function scheduleState(schedule, now, current) {
  if (!schedule) return current === 'loading' || current === 'error' ? current : 'waiting';
  if (now < schedule.start) return 'countdown';
  if (now < schedule.end) return 'running';
  if (now < schedule.finish) return 'finish';
  return 'waiting';
}

export function countdown(ms) {
  if (ms <= 0) return { days: 0, hours: 0, minutes: 0, seconds: 0 };
  return {
    days: Math.floor(ms / 86_400_000),
    hours: Math.floor(ms / 3_600_000) % 24,
    minutes: Math.floor(ms / 60_000) % 60,
    seconds: Math.floor(ms / 1000) % 60
  };
}

/** Readiness of the "release" variant for the playtest. */
export function releaseReadiness(installed, updates) {
  if (!installed.some((v) => v.variant === 'release')) return 'install';
  if (updates.some((u) => u.variant === 'release' && u.from !== null && u.from !== undefined)) return 'update';
  return 'ready';
}

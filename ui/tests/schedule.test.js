import { describe, expect, test } from 'vitest';
import { countdown, parseSchedule, releaseReadiness, scheduleState } from '../src/lib/schedule.js';

const at = (iso) => Date.parse(iso);

describe('schedule', () => {
  const s = parseSchedule({ Date: '2030-01-01T18:00:00Z', Duration_H: 3 });
  test.each([
    ['2030-01-01T17:59:59Z', 'countdown'],
    ['2030-01-01T18:00:00Z', 'running'],
    ['2030-01-01T20:59:59Z', 'running'],
    ['2030-01-01T21:00:00Z', 'finish'],
    ['2030-01-02T02:59:59Z', 'finish'],
    ['2030-01-02T03:00:00Z', 'waiting']
  ])('at %s the card shows %s', (now, state) => expect(scheduleState(s, at(now), 'countdown')).toBe(state));

  test.each([
    [{ date: 1_700_000_000_000, duration_h: '1.5' }, 90 * 60_000],
    [{ Date: '2030-01-01T18:00:00Z', date: 'ignored', Duration_H: 0.25, duration_h: 9 }, 15 * 60_000],
    [{ Date: '2030-01-01T18:00:00Z', Duration_H: 1 / 3 }, 1_200_000]
  ])('length of %j', (doc, ms) => {
    const p = parseSchedule(doc);
    expect(p.end - p.start).toBe(ms);
    expect(p.finish - p.end).toBe(21_600_000);
  });

  test.each([
    [{ Date: '2030-01-01T18:00:00Z' }, 'Missing Date or Duration field'],
    [{ Duration_H: 2 }, 'Missing Date or Duration field'],
    [{ Date: 'next friday', Duration_H: 2 }, 'Invalid Date value'],
    [{ Date: '2030-01-01', Duration_H: 'two' }, 'Invalid Duration value'],
    [{ Date: '2030-01-01', Duration_H: '' }, 'Invalid Duration value'],
    [{ Date: '2030-01-01', Duration_H: true }, 'Invalid Duration value']
  ])('%j fails with %s', (doc, message) => expect(() => parseSchedule(doc)).toThrow(message));

  test.each([
    [null, 'loading', 'loading'],
    [null, 'error', 'error'],
    [null, 'countdown', 'waiting']
  ])('without a schedule, state %s stays or waits', (sched, current, next) => expect(scheduleState(sched, 0, current)).toBe(next));

  test.each([
    [0, [0, 0, 0, 0]],
    [-5, [0, 0, 0, 0]],
    [90_061_000, [1, 1, 1, 1]],
    [3 * 86_400_000 + 23 * 3_600_000 + 59 * 60_000 + 59_999, [3, 23, 59, 59]]
  ])('countdown of %d ms', (ms, parts) => {
    const c = countdown(ms);
    expect([c.days, c.hours, c.minutes, c.seconds]).toEqual(parts);
  });

  test.each([
    [[], [], 'install'],
    [[{ variant: 'offline' }], [], 'install'],
    [[{ variant: 'release' }], [{ variant: 'release', from: '1.0.0', to: '1.1.0' }], 'update'],
    [[{ variant: 'release' }], [{ variant: 'release', from: null, to: '1.1.0' }], 'ready'],
    [[{ variant: 'release' }], [{ variant: 'offline', from: '1.0.0', to: '1.1.0' }], 'ready']
  ])('readiness with installed %j and updates %j is %s', (installed, updates, r) => expect(releaseReadiness(installed, updates)).toBe(r));
});

import { describe, expect, test } from 'vitest';
import { formatPercent, formatRemaining, formatSize, formatSpeed } from '../src/lib/format.js';

describe('display formats', () => {
  test.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1_073_741_824, '1 GB'],
    [2 * 1024 ** 4, '2048 GB'],
    [1234567, '1.18 MB']
  ])('size %d shows as %s', (n, shown) => expect(formatSize(n)).toBe(shown));

  test.each([
    [2_500_000, '20.0 Mbit/s'],
    [0, '0.0 Mbit/s'],
    [123_456, '1.0 Mbit/s']
  ])('speed %d shows as %s', (n, shown) => expect(formatSpeed(n)).toBe(shown));

  test.each([
    [49.5, '50%'],
    [0, '0%'],
    [99.4, '99%']
  ])('percent %d shows as %s', (n, shown) => expect(formatPercent(n)).toBe(shown));

  test.each([
    [3725, 0, 1, '1h 2m'],
    [125, 0, 1, '2m 5s'],
    [42, 0, 1, '42s'],
    [100, 0, 0, ''],
    [100, 100, 5, ''],
    [100, 150, 5, '']
  ])('remaining of total %d, done %d at %d B/s: "%s"', (total, done, speed, shown) =>
    expect(formatRemaining(total, done, speed)).toBe(shown));
});

// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeBridge } from './fakeBridge.js';

let bridge, svelte, motion, sameLook, stop, focusHandler, animations;

// A CSS animation as the page's motion clock sees it.
function animation({ decor = true, moves, duration = 3000, keyframes = [{ offset: 0, opacity: '0' }, { offset: 1, opacity: '1' }] } = {}) {
  const target = document.createElement('span');
  if (decor) target.classList.add('decor');
  if (moves) target.dataset.moves = String(moves);
  return {
    currentTime: 0,
    timeline: document.timeline,
    effect: { target, getComputedTiming: () => ({ duration }), getKeyframes: () => keyframes }
  };
}

async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
  svelte.flushSync();
}

async function start({ focused = true } = {}) {
  bridge.window.onFocusChanged = async (fn) => {
    focusHandler = fn;
    return () => (focusHandler = null);
  };
  bridge.window.isFocused = async () => focused;
  stop = motion.start();
  await settle();
}

const state = () => document.documentElement.dataset.motion;

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
  vi.resetModules();
  bridge = installFakeBridge();
  svelte = await import('svelte');
  ({ motion, sameLook } = await import('../src/lib/motion.svelte.js'));
  animations = [];
  document.getAnimations = () => animations;
});
afterEach(() => {
  stop?.();
  stop = null;
  vi.useRealTimers();
});

describe('motion', () => {
  test('runs only while the window has the focus, is shown and the game is not running', async () => {
    await start();
    expect(state()).toBe('running');
    const cases = [
      ['focus lost', () => focusHandler(false), () => focusHandler(true)],
      ['hidden', () => setVisibility('hidden'), () => setVisibility('visible')],
      ['game running', () => (motion.gameRunning = true), () => (motion.gameRunning = false)]
    ];
    for (const [name, pause, resume] of cases) {
      pause();
      await settle();
      expect(state(), name).toBe('paused');
      resume();
      await settle();
      expect(state(), name).toBe('running');
    }
  });

  test('a window without the focus at start pauses; a focus change before that answer wins', async () => {
    await start({ focused: false });
    expect(state()).toBe('paused');
    stop();

    let answer;
    bridge.window.isFocused = () => new Promise((r) => (answer = r));
    stop = motion.start();
    await settle();
    focusHandler(true);
    answer(false);
    await settle();
    expect(state()).toBe('running');
  });

  test('moves decorative animations in whole steps of their own rate, none while paused', async () => {
    const sweep = animation();
    const glow = animation({ moves: 4 });
    const spinner = animation({ decor: false });
    animations = [sweep, glow, spinner];
    await start();
    const isStep = (time, step) => Math.abs(time / step - Math.round(time / step)) < 1e-9;
    const seen = { sweep: new Set(), glow: new Set() };
    for (let i = 0; i < 24; i++) {
      await settle(1000 / 12);
      seen.sweep.add(sweep.currentTime);
      seen.glow.add(glow.currentTime);
      expect(isStep(sweep.currentTime, 1000 / 12)).toBe(true);
      expect(isStep(glow.currentTime, 250)).toBe(true);
    }
    expect(seen.sweep.size).toBeGreaterThanOrEqual(22); // two seconds at 12 moves a second
    expect(seen.glow.size).toBeLessThanOrEqual(9); // and at 4
    expect(spinner.currentTime).toBe(0); // not decorative: left to the web view
    expect([sweep.timeline, glow.timeline]).toEqual([null, null]); // moved by this clock alone
    expect(spinner.timeline).toBe(document.timeline);

    focusHandler(false);
    await settle();
    const held = sweep.currentTime;
    await settle(5000);
    expect(sweep.currentTime).toBe(held);

    focusHandler(true);
    await settle(1000);
    expect(sweep.currentTime).toBeGreaterThan(held);
    expect(sweep.currentTime).toBeLessThanOrEqual(held + 1000); // on from where it stood
  });

  test('an animation held still by its keyframes is not moved until it changes again', async () => {
    const shimmer = animation({
      duration: 6000,
      keyframes: [
        { offset: 0, computedOffset: 0, easing: 'linear', opacity: '0' },
        { offset: 0.88, computedOffset: 0.88, easing: 'linear', opacity: '0' },
        { offset: 0.94, computedOffset: 0.94, easing: 'linear', opacity: '1' },
        { offset: 1, computedOffset: 1, easing: 'linear', opacity: '0' }
      ]
    });
    animations = [shimmer];
    await start();
    await settle(5000);
    expect(shimmer.currentTime).toBe(0);
    await settle(400); // past 88 %
    expect(shimmer.currentTime).toBeGreaterThan(5280);
  });
});

describe('sameLook', () => {
  const flat = animation({
    duration: 1000,
    keyframes: [
      { offset: 0, computedOffset: 0, easing: 'linear', composite: 'auto', opacity: '0' },
      { offset: 0.5, computedOffset: 0.5, easing: 'ease', composite: 'auto', opacity: '0' },
      { offset: 1, computedOffset: 1, easing: 'linear', composite: 'auto', opacity: '1' }
    ]
  });
  test.each([
    ['within the held stretch', 100, 400, true],
    ['from the held stretch into the change', 400, 600, false],
    ['within the changing stretch', 600, 700, false],
    ['the held stretch of the next iteration', 100, 1100, false],
    ['no time before', null, 100, false]
  ])('%s', (_, from, to, same) => expect(sameLook(flat, from, to)).toBe(same));
});

function setVisibility(value) {
  Object.defineProperty(document, 'visibilityState', { value, configurable: true });
  document.dispatchEvent(new Event('visibilitychange'));
}

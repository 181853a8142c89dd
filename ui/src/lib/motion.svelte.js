import { appWindow } from './bridge.js';
import { debug, warn } from './log.js';

// The decorative animations (glow, sweep, particles, shimmers, the running border) are marked with
// the class "decor", which leaves their CSS animations paused (app.css). This clock moves them a few
// times a second, and only while the player can see them and they matter: the window has the input
// focus and is shown, and the game is not running. Painting the window at the web view's full frame
// rate for them costs a core or more where it is painted in software.

/** How often a decorative animation moves while it runs, unless its element sets a lower data-moves. */
export const MOVES_PER_SECOND = 12;

const decorative = (animation) => animation.effect?.target?.classList?.contains('decor') ?? false;
const rate = (animation) => Math.min(MOVES_PER_SECOND, Number(animation.effect.target.dataset?.moves) || MOVES_PER_SECOND);

// The animation's time at `elapsed`, rounded to whole steps of its own rate.
function stepped(animation, elapsed) {
  const step = 1000 / rate(animation);
  return Math.round(elapsed / step) * step;
}

const TIMING_KEYS = new Set(['offset', 'computedOffset', 'easing', 'composite']);

// Whether the animation looks the same at both times: both lie between the same two keyframes of one
// iteration and those keyframes are equal (a pause held by the keyframes, such as the shimmer's).
// Setting such a time would still repaint what the animation covers.
export function sameLook(animation, from, to) {
  const duration = animation.effect?.getComputedTiming?.().duration;
  const frames = animation.effect?.getKeyframes?.();
  if (typeof from !== 'number' || !(duration > 0) || !frames?.length) return false;
  if (Math.floor(from / duration) !== Math.floor(to / duration)) return false;
  const offset = (f) => f.computedOffset ?? f.offset;
  const segment = (time) => {
    const progress = (time % duration) / duration;
    return frames.findLastIndex((f) => offset(f) <= progress);
  };
  const i = segment(from);
  if (i < 0 || i !== segment(to) || i + 1 >= frames.length) return false;
  const [a, b] = [frames[i], frames[i + 1]];
  const keys = new Set([...Object.keys(a), ...Object.keys(b)].filter((k) => !TIMING_KEYS.has(k)));
  return [...keys].every((k) => a[k] === b[k]);
}

class Motion {
  focused = $state(true);
  visible = $state(true);
  gameRunning = $state(false);
  /** Whether the decorative animations run now. */
  running = $derived(this.focused && this.visible && !this.gameRunning);

  #elapsed = 0;
  #last = 0;
  #timer = null;
  #stop = null;

  /** Starts following the window and the document; returns the function that stops it. */
  start() {
    this.#stop?.();
    const doc = globalThis.document;
    const onVisibility = () => (this.visible = doc.visibilityState !== 'hidden');
    let unlisten = null;
    let gone = false;
    if (doc) {
      onVisibility();
      doc.addEventListener('visibilitychange', onVisibility);
    }
    (async () => {
      const w = appWindow();
      if (!w?.onFocusChanged) return;
      let changed = false;
      try {
        const u = await w.onFocusChanged((focused) => {
          changed = true;
          this.focused = !!focused;
        });
        if (gone) u?.();
        else unlisten = u;
        const focused = await w.isFocused?.();
        if (!changed && !gone && typeof focused === 'boolean') this.focused = focused;
      } catch (e) {
        warn('[Motion] Could not follow the window focus: ', e);
      }
    })();
    const cleanup = $effect.root(() => {
      $effect(() => {
        const running = this.running;
        doc?.documentElement?.setAttribute('data-motion', running ? 'running' : 'paused');
        debug('[Motion] Decorative animations ', running ? 'running' : 'paused');
        if (running) this.#run();
        else this.#pause();
      });
    });
    this.#stop = () => {
      gone = true;
      unlisten?.();
      doc?.removeEventListener('visibilitychange', onVisibility);
      cleanup();
      this.#pause();
      this.#stop = null;
    };
    return this.#stop;
  }

  #run() {
    if (this.#timer) return;
    this.#last = performance.now();
    this.#timer = setInterval(() => this.#move(), 1000 / MOVES_PER_SECOND);
  }

  #pause() {
    clearInterval(this.#timer);
    this.#timer = null;
  }

  // Advances the clock by the time since the last move and sets the decorative animations to it, all in
  // the same frame.
  #move() {
    const now = performance.now();
    this.#elapsed += now - this.#last;
    this.#last = now;
    const doc = globalThis.document;
    if (!doc?.getAnimations) return;
    for (const animation of doc.getAnimations()) {
      if (!decorative(animation)) continue;
      // Off the document's timeline: WebKit runs its display link at full rate for as long as an
      // animation on it is moved by hand, several times the cost of the moves themselves.
      if (animation.timeline) animation.timeline = null;
      const time = stepped(animation, this.#elapsed);
      if (animation.currentTime !== time && !sameLook(animation, animation.currentTime, time)) animation.currentTime = time;
    }
  }
}

export const motion = new Motion();

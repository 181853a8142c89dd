import { sendLog } from './bridge.js';

/** A value as a log line appends it: texts and numbers unchanged, errors as "Name: message", anything else as JSON. */
export function show(value) {
  if (typeof value === 'string' || typeof value === 'number') return String(value);
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  if (value === undefined) return 'undefined';
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

const line = (level) => (text, ...values) => sendLog(level, text + values.map(show).join(''));

export const trace = line(1);
export const debug = line(2);
export const info = line(3);
export const warn = line(4);
export const error = line(5);

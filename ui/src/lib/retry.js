/** Pause before a failed load from the hosts (the launcher's refresh, the news, the schedule) is tried again. */
export const RETRY_MS = 30_000;

// Sends a dragged level at most once per interval: a value that comes too soon waits, and a newer
// one replaces it, so a drag gives a steady trickle of the latest values. The release is sent at
// once. The clock and timers can be given, so the arithmetic can be checked without waiting.

export const LEVEL_SEND_INTERVAL_MS = 200;

export function createLevelSender(send, {
  intervalMs = LEVEL_SEND_INTERVAL_MS,
  now = () => performance.now(),
  setTimer = setTimeout,
  clearTimer = clearTimeout,
} = {}) {
  let lastSent = -Infinity;
  let pending;
  let timer = null;

  function sendNow(value) {
    lastSent = now();
    send(value);
  }

  function flush() {
    timer = null;
    if (pending === undefined) return;
    const value = pending;
    pending = undefined;
    sendNow(value);
  }

  return {
    update(value) {
      const wait = lastSent + intervalMs - now();
      if (wait <= 0 && timer === null) {
        sendNow(value);
        return;
      }
      pending = value;
      // Whole milliseconds rounded up: a timer takes whole milliseconds, and one rounded down
      // would send a fraction of a millisecond before the interval is over.
      if (timer === null) timer = setTimer(flush, Math.ceil(Math.max(0, wait)));
    },
    // The release: the final value goes now, whatever was waiting.
    finish(value) {
      if (timer !== null) clearTimer(timer);
      timer = null;
      pending = undefined;
      sendNow(value);
    },
    cancel() {
      if (timer !== null) clearTimer(timer);
      timer = null;
      pending = undefined;
    },
  };
}

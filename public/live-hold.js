// The optimistic hold of a ring card: what the user just set is shown at once and kept for a
// while, so a reading that lags behind (the device has not caught up yet) does not make the ring
// jump back. It ends early once a reading agrees.

export const HOLD_MS = 4000;
const AGREE_WITHIN = 2;

export function createHold(now = () => performance.now()) {
  let held = null; // { value, on, until }

  return {
    set(value, on) {
      held = { value, on, until: now() + HOLD_MS };
    },
    clear() {
      held = null;
    },
    // What to paint for a reading {value, on}: the held target while it holds, else the reading.
    view(reading) {
      if (held && now() >= held.until) held = null;
      if (!held) return reading;
      if (reading.on === held.on && Math.abs(reading.value - held.value) <= AGREE_WITHIN) {
        held = null;
        return reading;
      }
      return { value: held.value, on: held.on };
    },
    get active() {
      return held !== null && now() < held.until;
    },
  };
}

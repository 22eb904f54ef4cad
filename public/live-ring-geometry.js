// The ring of a dimmable card: a 270° arc in a 160 × 160 box, opening at the bottom. Angles are
// clockwise from the positive x axis (y grows downwards, as on screen). Pure arithmetic.

export const RING_BOX = 160;
export const RING_CENTRE = 80;
export const RING_RADIUS = 64;
export const RING_START = 135;
export const RING_SPAN = 270;
// A full 270° would still draw, but keep the track a hair short of its end like the value arc.
const TRACK_SPAN = 269.9;

export function pointAt(angleDeg) {
  const rad = (angleDeg * Math.PI) / 180;
  return { x: RING_CENTRE + RING_RADIUS * Math.cos(rad), y: RING_CENTRE + RING_RADIUS * Math.sin(rad) };
}

const fixed = (n) => n.toFixed(2);

export function arcPath(spanDeg) {
  const from = pointAt(RING_START);
  const to = pointAt(RING_START + spanDeg);
  const large = spanDeg > 180 ? 1 : 0;
  return `M ${fixed(from.x)} ${fixed(from.y)} A ${RING_RADIUS} ${RING_RADIUS} 0 ${large} 1 ${fixed(to.x)} ${fixed(to.y)}`;
}

export const trackPath = () => arcPath(TRACK_SPAN);
export const valueSpan = (value) => (Math.min(100, Math.max(0, value)) / 100) * RING_SPAN;
export const valuePath = (value) => arcPath(valueSpan(value));
export const thumbPoint = (value) => pointAt(RING_START + valueSpan(value));

// The pointer's angle around the centre, 0 up to (not including) 360.
export function pointerAngle(dx, dy) {
  const deg = (Math.atan2(dy, dx) * 180) / Math.PI;
  return deg < 0 ? deg + 360 : deg;
}

// The fraction of the arc an angle stands for. In the gap at the bottom, the nearer end wins.
export function angleToFraction(a) {
  if (a >= 135) return Math.min((a - 135) / 270, 1);
  if (a <= 45) return Math.min((a + 225) / 270, 1);
  return a <= 90 ? 1 : 0;
}

export const angleToLevel = (a) => Math.round(angleToFraction(a) * 100);

// A move shorter than this from the down point is still a tap.
export const DRAG_THRESHOLD_PX = 8;
export const isDrag = (dx, dy) => Math.hypot(dx, dy) >= DRAG_THRESHOLD_PX;

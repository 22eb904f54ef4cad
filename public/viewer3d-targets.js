// What a bound mesh should look like, as plain numbers: the 3D viewer turns these into three.js
// values. Kept apart from the viewer so the arithmetic runs (and is tested) without a GPU.

export const ROLLED_UP_SCALE = 0.05;
export const EASE_MOVE = 0.035;   // share of the remaining distance per frame, position and rotation
export const EASE_SCALE = 0.02;   // the same for scale: a blind rolls slower than a door swings
export const GLOW_COLOR = 0xfff2cc;
export const MIN_GLOW = 0.15;     // a dimmed light still reads as on
export const DEFAULT_MODEL_SIZE = 5;
const AXES = ['x', 'y', 'z'];

// Changes of any of these re-seat the mesh: a door bound to another slot starts from shut.
export function bindingKey(binding) {
  return [binding.cat, binding.id, binding.animType, binding.axis, binding.dir].join(':');
}

// A binding saved before animations existed (no "animType" at all) on a light slot glows; an empty
// type is a deliberate click target.
export function animationOf(binding) {
  const type = binding.animType;
  if (type == null) return binding.cat === 'light' ? 'light' : '';
  return String(type);
}

export const axisOf = (binding) => (AXES.includes(binding.axis) ? binding.axis : 'x');
export const dirOf = (binding) => (binding.dir === -1 ? -1 : 1);

// The host's reading, with the level filled in when the slot has none.
export function onLevelOf(reading) {
  const on = Boolean(reading?.on);
  const raw = reading?.level;
  const number = raw == null || raw === '' ? NaN : Number(raw);
  return { on, level: Number.isFinite(number) ? number : on ? 100 : 0 };
}

export const glowIntensity = (on, level) => (on ? Math.max(MIN_GLOW, level / 100) : 0);
export const downLightIntensity = (on, level, modelSize) => (on ? (level / 100) * modelSize * 1.5 : 0);
export const pulseFactor = (seconds) => 1 + 0.22 * Math.sin(1.6 * seconds);

// One frame of easing: `current` moves `share` of the way to `target`.
export const easeToward = (current, target, share) => current + (target - current) * share;

// The largest side of a bounding box's size; the fallback for an empty model.
export function modelSizeOf(size) {
  const largest = Math.max(size.x, size.y, size.z);
  return largest > 0 ? largest : DEFAULT_MODEL_SIZE;
}

// Where the camera stands to see a model whole: centre plus 0.6 of the diagonal on every axis.
export function framingOf(center, size) {
  const length = Math.hypot(size.x, size.y, size.z);
  const diagonal = length > 0 ? length : DEFAULT_MODEL_SIZE;
  const away = 0.6 * diagonal;
  return {
    position: { x: center.x + away, y: center.y + away, z: center.z + away },
    target: { ...center },
    near: diagonal / 100,
    far: diagonal * 100,
  };
}

// The pose a mesh eases toward. `authored` holds {position, rotation, scale} as {x, y, z}; `ownSize`
// is the mesh's bounding-box size. Answers {pose, pulse, glow}: pose null means "leave it where it
// is" (a light does not move), pulse true means the frame loop sets the scale itself.
export function targetOf(binding, reading, authored, ownSize) {
  const type = animationOf(binding);
  const { on, level } = onLevelOf(reading);
  const axis = axisOf(binding);
  const dir = dirOf(binding);
  const pose = {
    position: { ...authored.position },
    rotation: { ...authored.rotation },
    scale: { ...authored.scale },
  };
  switch (type) {
    case 'light':
      return { pose: null, pulse: false, glow: { on, level } };
    case 'pulse':
      return { pose: on ? null : pose, pulse: on, glow: { on, level } };
    case 'rotate':
      if (on) pose.rotation[axis] += (Math.PI / 2) * dir;
      return { pose, pulse: false, glow: null };
    case 'slide':
      if (on) pose.position[axis] += (ownSize[axis] || 1) * dir;
      return { pose, pulse: false, glow: null };
    case 'roller':
      if (on) pose.scale[axis] *= ROLLED_UP_SCALE;
      return { pose, pulse: false, glow: null };
    default:
      return { pose: null, pulse: false, glow: null };
  }
}

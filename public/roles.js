// Slots and categories: the one reading of what a dashboard slot's "on", "level" and tap mean,
// shared by the admin editor, the live cards, the layout widgets and the 3D meshes.

export const CATEGORY_ORDER = ['light', 'switch', 'climate', 'security', 'media', 'sensor', 'generic'];
export const CATEGORY_ICON = {
  light: '💡', switch: '🔌', climate: '🌡️', security: '🔒', media: '🎬', sensor: '📡', generic: '⚙️',
};
export const CATEGORY_LABEL = {
  light: 'Light', switch: 'Switch', climate: 'Climate', security: 'Security', media: 'Media', sensor: 'Sensor',
  generic: 'Generic',
};
export const UNKNOWN_CATEGORY_ICON = '⚙️';
const CUSTOM_CATEGORY_ICON = '⭐';

export const ANIM_TYPES = [
  { value: '', label: 'None (click only)' },
  { value: 'light', label: 'Glow' },
  { value: 'pulse', label: 'Pulse (media)' },
  { value: 'rotate', label: 'Rotate 90° (swing door)' },
  { value: 'slide', label: 'Slide open (sliding door/window)' },
  { value: 'roller', label: 'Roll up (shutter/blind)' },
];
export const AXIS_ANIM_TYPES = ['rotate', 'slide', 'roller'];

const list = (value) => (Array.isArray(value) ? value : []);
const has = (obj, key) => obj != null && typeof obj === 'object' && Object.prototype.hasOwnProperty.call(obj, key);

export function effectiveCategoryOrder(custom) {
  return [...CATEGORY_ORDER, ...list(custom).map((c) => c?.id).filter((id) => typeof id === 'string')];
}

export function effectiveCategoryIcon(custom) {
  const icons = { ...CATEGORY_ICON };
  for (const c of list(custom)) if (typeof c?.id === 'string') icons[c.id] = c.icon || CUSTOM_CATEGORY_ICON;
  return icons;
}

export function effectiveCategoryLabel(custom) {
  const labels = { ...CATEGORY_LABEL };
  for (const c of list(custom)) if (typeof c?.id === 'string') labels[c.id] = c.label || c.id;
  return labels;
}

export function categoryIcon(category, custom) {
  return effectiveCategoryIcon(custom)[category] ?? UNKNOWN_CATEGORY_ICON;
}

export function effectiveCategories(manifest) {
  const cat = manifest?.category;
  if (typeof cat === 'string' && cat) return [cat];
  if (Array.isArray(cat)) {
    const cats = cat.filter((c) => typeof c === 'string' && c);
    if (cats.length) return cats;
  }
  return ['generic'];
}

export const findRoleAction = (manifest, role) => list(manifest?.actions).find((a) => a?.role === role);
export const findRoleState = (manifest, role) => list(manifest?.states).find((s) => s?.role === role);
export const findAction = (manifest, actionId) => list(manifest?.actions).find((a) => a?.id === actionId);

export function getOnOffPair(manifest) {
  const on = findRoleAction(manifest, 'on');
  const off = findRoleAction(manifest, 'off');
  if (on && off) return [on.id, off.id];
  if (findAction(manifest, 'turnOn') && findAction(manifest, 'turnOff')) return ['turnOn', 'turnOff'];
  return undefined;
}

export const getLevelAction = (manifest) => findRoleAction(manifest, 'level');

const stateKey = (stateId, suffix) => (suffix ? `${stateId}#${suffix}` : stateId);

export function readState(state, stateId, suffix) {
  if (!stateId) return undefined;
  const key = stateKey(stateId, suffix);
  return has(state, key) ? state[key] : undefined;
}

export function readOnState(state, stateId, suffix) {
  if (stateId) {
    const key = stateKey(stateId, suffix);
    return has(state, key) ? [key, state[key]] : undefined;
  }
  if (suffix || state == null || typeof state !== 'object') return undefined;
  return Object.entries(state).find(([, v]) => typeof v === 'boolean');
}

export function slotCallParams(slot, extra) {
  const fixed = slot?.fixedArgs && typeof slot.fixedArgs === 'object' ? slot.fixedArgs : {};
  return { ...fixed, ...(extra ?? {}) };
}

// The parameter a level action takes its number under. Drivers name it in their own way ("value"
// most often, "level", "db", "position", "celsius"...), beside addressing ones such as a zone or a
// channel that come first: "level" when the action has it, else "value" when it has it, else its
// last number parameter, else "value".
export function levelParamKey(action) {
  const params = list(action?.params).filter((p) => p != null && typeof p.key === 'string');
  for (const named of ['level', 'value']) if (params.some((p) => p.key === named)) return named;
  const numbers = params.filter((p) => p.type === 'number');
  return numbers.length ? numbers[numbers.length - 1].key : 'value';
}

const isAction = (fn) => fn != null && fn.kind !== 'macro';

export function primaryInstanceId(slot) {
  if (!slot) return undefined;
  if (slot.levelFn?.instanceId) return slot.levelFn.instanceId;
  if (isAction(slot.onFn) && slot.onFn.instanceId) return slot.onFn.instanceId;
  if (isAction(slot.offFn) && slot.offFn.instanceId) return slot.offFn.instanceId;
  if (slot.onState?.instanceId) return slot.onState.instanceId;
  if (slot.levelState?.instanceId) return slot.levelState.instanceId;
  return undefined;
}

export function slotOnEntry(slot, state) {
  if (!slot?.onState) return undefined;
  return readOnState(state, slot.onState.stateId, slot.stateSuffix);
}

export function slotLevelValue(slot, state) {
  if (!slot?.levelState) return undefined;
  return readState(state, slot.levelState.stateId, slot.stateSuffix);
}

export function callFn(fn, slot, callAction, runMacro) {
  if (!fn) return undefined;
  if (fn.kind === 'macro') return runMacro(fn.macroId);
  return callAction(fn.instanceId, fn.actionId, slotCallParams(slot));
}

export function bindingSlot(bindings, binding) {
  if (!bindings || !binding) return undefined;
  return list(bindings[binding.cat]).find((s) => s?.id === binding.id);
}

export function resolveMeshOnLevel(bindings, statesByInstance, binding) {
  const slot = bindingSlot(bindings, binding);
  if (!slot) return { on: false, level: 0 };
  const id = primaryInstanceId(slot);
  const state = (id !== undefined && statesByInstance?.[id]) || {};
  const onEntry = slotOnEntry(slot, state);
  const levelValue = slotLevelValue(slot, state);
  const on = onEntry !== undefined ? Boolean(onEntry[1]) : Number(levelValue) > 0;
  const level = levelValue !== undefined ? levelValue : on ? 100 : 0;
  return { on, level };
}

export function createGlbProgressHandler(trackId, barId) {
  let hideTimer = null;
  return function onProgress(fraction) {
    const track = document.getElementById(trackId);
    const bar = document.getElementById(barId);
    if (!track || !bar) return;
    clearTimeout(hideTimer);
    track.style.display = '';
    if (fraction == null) {
      bar.classList.add('indeterminate');
      return;
    }
    bar.classList.remove('indeterminate');
    const clamped = Math.min(1, Math.max(0, Number(fraction) || 0));
    bar.style.width = `${Math.round(clamped * 100)}%`;
    if (fraction >= 1) {
      hideTimer = setTimeout(() => {
        track.style.display = 'none';
        bar.style.width = '0%';
      }, 300);
    }
  };
}

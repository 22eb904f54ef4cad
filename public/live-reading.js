// What a card shows, read from the instances' running flags and state maps. The ring card reads
// its on entry and its level each from its own state's instance (a slot may switch on one device
// and dim through another). Pure.
import { primaryInstanceId, slotOnEntry, slotLevelValue } from './roles.js';

const stateOf = (states, ref) => (ref?.instanceId !== undefined && states[ref.instanceId]) || {};

// A slot without any instance (macros only) has nothing that could be offline.
export function slotRunning(slot, running) {
  const id = primaryInstanceId(slot);
  return id === undefined ? true : running[id] === true;
}

function levelOf(slot, states) {
  const raw = slotLevelValue(slot, stateOf(states, slot.levelState));
  if (raw === undefined || raw === null || raw === '') return undefined;
  const n = Number(raw);
  return Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : undefined;
}

export function ringReading(slot, states) {
  const onEntry = slotOnEntry(slot, stateOf(states, slot.onState));
  const level = levelOf(slot, states);
  const on = onEntry !== undefined ? Boolean(onEntry[1]) : (level ?? 0) > 0;
  const value = level !== undefined ? Math.round(level) : on ? 100 : 0;
  return { value, on };
}

export function plainReading(slot, states) {
  const onEntry = slotOnEntry(slot, stateOf(states, slot.onState));
  return { hasOnEntry: onEntry !== undefined, on: onEntry !== undefined && Boolean(onEntry[1]) };
}

// The one-line descriptions of triggers and actions shown in the macro and automation lists.
import { recordText } from './record-text.js';

export const WEEKDAY_LABELS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

// The server cuts a sun offset toward zero to whole minutes; the list shows what will run.
function offsetMinutes(value) {
  const n = Math.trunc(Number(value));
  return Number.isFinite(n) ? n : 0;
}

function sunMode(mode) {
  if (typeof mode !== 'string' || mode === '' || mode === 'fixed') return null;
  return mode === 'sunrise' ? 'sunrise' : 'sunset'; // any other mode text runs at sunset
}

function daysSuffix(days) {
  if (!Array.isArray(days)) return '';
  const picked = WEEKDAY_LABELS.filter((_, day) => days.some((d) => typeof d === 'number' && d === day));
  return picked.length < 7 ? ` (${picked.join(',')})` : '';
}

function describeTime(trigger) {
  const sun = sunMode(trigger.mode);
  let when = sun ?? recordText(trigger.time);
  if (sun) {
    const offset = offsetMinutes(trigger.offsetMin);
    if (offset !== 0) when += ` ${offset > 0 ? '+' : ''}${offset}min`;
  }
  return `at ${when}${daysSuffix(trigger.days)}`;
}

// shownName(instanceId) gives the instance's name as the page shows it.
export function describeTrigger(trigger, shownName) {
  if (!trigger || typeof trigger !== 'object') return 'manual only';
  if (trigger.type === 'event') return `on ${shownName(recordText(trigger.instanceId))} → ${recordText(trigger.eventId)}`;
  if (trigger.type === 'time') return describeTime(trigger);
  return 'manual only';
}

export function describeAction(action, shownName) {
  if (action && action.kind === 'macro') return 'run macro';
  const call = action && typeof action === 'object' ? action : {};
  return `${shownName(recordText(call.instanceId))} → ${recordText(call.actionId)}`;
}

export function stepCountText(steps) {
  const n = Array.isArray(steps) ? steps.length : 0;
  return `${n} step${n === 1 ? '' : 's'}`;
}

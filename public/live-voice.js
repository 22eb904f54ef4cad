// Reading a spoken command: does it want on or off, and which slot does it name. Pure, so the
// same reading serves the microphone and typed text.

const OFF_PHRASES = /关闭|关掉|turn off|switch off|\boff\b/;
const ON_PHRASES = /打开|开启|turn on|switch on|\bon\b/;

export function wantedSwitch(text) {
  const lower = text.toLowerCase();
  const off = OFF_PHRASES.test(lower) || (lower.includes('关') && !lower.includes('开'));
  const on = !off && (ON_PHRASES.test(lower) || lower.includes('开'));
  return { off, on };
}

// The slot whose name occurs in the text (as spoken, or case-blind); the longest name wins, so
// "kitchen light" beats "kitchen". With no name heard, a household of one slot means that one.
export function matchSlot(text, slots) {
  const lower = text.toLowerCase();
  let best = null;
  for (const slot of slots) {
    const name = typeof slot?.name === 'string' ? slot.name : '';
    if (!name) continue;
    if (!text.includes(name) && !lower.includes(name.toLowerCase())) continue;
    if (!best || name.length > best.name.length) best = slot;
  }
  if (!best && slots.length === 1) return slots[0];
  return best;
}

// What a command does: null for blank text; otherwise the slot and function to run (either may be
// missing, when the command is not understood) and whether it turns the slot on.
export function planVoiceCommand(rawText, slots) {
  const text = String(rawText ?? '').trim();
  if (!text) return null;
  const want = wantedSwitch(text);
  const slot = matchSlot(text, slots);
  let fn;
  let turnOn = false;
  if (slot) {
    if (want.off) fn = slot.offFn;
    else if (want.on) {
      fn = slot.onFn;
      turnOn = true;
    } else if (slot.onFn) {
      fn = slot.onFn;
      turnOn = true;
    } else fn = slot.offFn;
  }
  return { text, slot: slot ?? null, fn: fn ?? null, turnOn };
}

// The answer shown (and spoken) for a plan: `error` is the failure of the action, when it failed.
export function voiceAnswer(plan, texts, error) {
  if (!plan.slot || !plan.fn) return texts.notUnderstood;
  if (error) return texts.actionFailed(error.message ?? String(error));
  const name = String(plan.slot.name ?? '');
  return plan.turnOn ? texts.turnedOn(name) : texts.turnedOff(name);
}

export const feedbackLine = (text, answer) => `"${text}" → ${answer}`;

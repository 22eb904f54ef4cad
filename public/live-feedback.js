// Sound after a switch: two rising tones for on, two falling for off, and in the loudest mode the
// device's name spoken. One audio context, made on first use.

export const SOUND_SILENT = 0;
export const SOUND_TONES = 1;
export const SOUND_SPEECH = 2;

const ON_TONES = [[523, 0, 0.08], [784, 0.08, 0.1]];   // [Hz, start s, length s]
const OFF_TONES = [[659, 0, 0.08], [392, 0.08, 0.1]];
const PEAK_GAIN = 0.15;

let audio = null;

function audioContext() {
  const Ctx = window.AudioContext ?? window.webkitAudioContext;
  if (!Ctx) return null;
  audio ??= new Ctx();
  if (audio.state === 'suspended') audio.resume().catch(() => {});
  return audio;
}

function playTones(tones) {
  const ctx = audioContext();
  if (!ctx) return;
  const t0 = ctx.currentTime;
  for (const [hz, start, length] of tones) {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = 'sine';
    osc.frequency.value = hz;
    const from = t0 + start;
    gain.gain.setValueAtTime(0, from);
    gain.gain.linearRampToValueAtTime(PEAK_GAIN, from + length / 10);
    gain.gain.linearRampToValueAtTime(0, from + length);
    osc.connect(gain).connect(ctx.destination);
    osc.start(from);
    osc.stop(from + length);
  }
}

export function speak(text, lang) {
  if (!('speechSynthesis' in window)) return;
  window.speechSynthesis.cancel();
  const utterance = new SpeechSynthesisUtterance(text);
  utterance.lang = lang;
  utterance.rate = 0.9;
  window.speechSynthesis.speak(utterance);
}

// Phones keep audio locked until a gesture asks for it: resume the context and say nothing.
export function unlockSound() {
  audioContext();
  if ('speechSynthesis' in window) window.speechSynthesis.speak(new SpeechSynthesisUtterance(''));
}

// After a toggle: `on` says which way; `spoken` is the name plus "On"/"Off" in the page's language.
export function toggleFeedback(mode, on, spoken, lang) {
  if (mode === SOUND_SILENT) return;
  try {
    playTones(on ? ON_TONES : OFF_TONES);
    if (mode === SOUND_SPEECH) speak(spoken, lang);
  } catch (err) {
    console.warn('sound feedback failed', err);
  }
}

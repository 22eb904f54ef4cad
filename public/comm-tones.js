// The ring and ringback tones, played on the page's one audio context. The context is made (or
// resumed) at the first tap or key on the page, so a ring can sound later without a gesture.
const TONE_EVERY_MS = 4000;
const RING = { seconds: 2, gain: 0.12 };
const RINGBACK = { seconds: 1, gain: 0.04 };

let audio = null;

export function audioContext() {
  const Ctx = window.AudioContext ?? window.webkitAudioContext;
  if (!Ctx) return null;
  if (!audio) audio = new Ctx();
  if (audio.state === 'suspended') audio.resume().catch(() => {});
  return audio;
}

export function unlockAudioOnFirstGesture() {
  const once = () => {
    window.removeEventListener('pointerdown', once, true);
    window.removeEventListener('keydown', once, true);
    audioContext();
  };
  window.addEventListener('pointerdown', once, true);
  window.addEventListener('keydown', once, true);
}

function burst({ seconds, gain }) {
  const ctx = audioContext();
  if (!ctx) return;
  const t0 = ctx.currentTime;
  const level = ctx.createGain();
  level.gain.setValueAtTime(0, t0);
  level.gain.linearRampToValueAtTime(gain, t0 + 0.02);
  level.gain.setValueAtTime(gain, t0 + seconds - 0.05);
  level.gain.linearRampToValueAtTime(0, t0 + seconds);
  level.connect(ctx.destination);
  for (const hz of [440, 480]) {
    const osc = ctx.createOscillator();
    osc.frequency.value = hz;
    osc.connect(level);
    osc.start(t0);
    osc.stop(t0 + seconds);
  }
}

let timer = null;

function repeat(kind) {
  stopTone();
  burst(kind);
  timer = setInterval(() => burst(kind), TONE_EVERY_MS);
}

export const startRing = () => repeat(RING);
export const startRingback = () => repeat(RINGBACK);
export function stopTone() {
  clearInterval(timer);
  timer = null;
}

// iOS: the audio session type decides whether a ring sounds through the speaker.
export function audioSession(type) {
  try {
    if (navigator.audioSession) navigator.audioSession.type = type;
  } catch {
    // not offered here
  }
}

// The live page's stored choices: card size, theme and sound mode, each under its own key.
import { SOUND_SILENT, SOUND_TONES, SOUND_SPEECH } from './live-feedback.js';

const SIZE_KEY = 'vorn_live_size';
const THEME_KEY = 'vorn_live_theme';
const SOUND_KEY = 'vorn_live_sound';

const SIZES = ['l', 'm', 's'];
export const SIZE_MIN_WIDTH = { l: 220, m: 160, s: 110 };
const SOUND_ICON = { [SOUND_SILENT]: '🔇', [SOUND_TONES]: '🎵', [SOUND_SPEECH]: '🗣️' };

function read(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null; // storage off (private mode): defaults only
  }
}
function write(key, value) {
  try {
    localStorage.setItem(key, String(value));
  } catch {
    // not kept, still applied
  }
}

export function storedSize() {
  const v = read(SIZE_KEY);
  return SIZES.includes(v) ? v : 'm';
}
export function nextSize(size) {
  return SIZES[(SIZES.indexOf(size) + 1) % SIZES.length];
}
export const saveSize = (size) => write(SIZE_KEY, size);
export const sizeLabel = (size) => size.toUpperCase();

const systemTheme = () => (window.matchMedia?.('(prefers-color-scheme: dark)').matches ? 'dark' : 'light');
export function storedTheme() {
  const v = read(THEME_KEY);
  return v === 'dark' || v === 'light' ? v : systemTheme();
}
export const saveTheme = (theme) => write(THEME_KEY, theme);
export const themeIcon = (theme) => (theme === 'dark' ? '🌙' : '☀️');

export function storedSound() {
  const v = Number(read(SOUND_KEY));
  return read(SOUND_KEY) !== null && [SOUND_SILENT, SOUND_TONES, SOUND_SPEECH].includes(v) ? v : SOUND_TONES;
}
export const nextSound = (mode) => (mode + 1) % 3;
export const saveSound = (mode) => write(SOUND_KEY, mode);
export const soundIcon = (mode) => SOUND_ICON[mode];

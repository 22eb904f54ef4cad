// What this device keeps about the chat: its id (local storage and a cookie, since a phone's
// home-screen app starts with the browser's cookies but not its storage), its name, its read
// marks and whether its person turned alerts off. Storage failures are ignored.
import { chooseDeviceId, cookieValue, newDeviceId } from './comm-format.js';

const ID_KEY = 'vorn_comm_device_id';
const NAME_KEY = 'vorn_comm_name';
const READ_KEY = 'vorn_comm_read';
const PUSH_OFF_KEY = 'vorn_comm_push_off';
const COOKIE_SECONDS = 34560000;  // 400 days, the longest a browser keeps a cookie

export function storeGet(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storeSet(key, value) {
  try {
    if (value == null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function loadDeviceId() {
  const id = chooseDeviceId(storeGet(ID_KEY), cookieValue(document.cookie, ID_KEY), newDeviceId);
  if (!storeSet(ID_KEY, id) && !storeGet(ID_KEY)) {
    // Storage refused: an id for this page only (the server then sees a new device each visit).
    return `vorn-nostore-${Math.random().toString(36).slice(2)}`;
  }
  const folder = location.pathname.replace(/[^/]*$/, '');
  const secure = location.protocol === 'https:' ? '; Secure' : '';
  document.cookie = `${ID_KEY}=${id}; path=${folder}; max-age=${COOKIE_SECONDS}; SameSite=Lax${secure}`;
  return id;
}

export const loadName = () => storeGet(NAME_KEY);
export const saveName = (name) => storeSet(NAME_KEY, name);

export function loadReadMarks() {
  try {
    const marks = JSON.parse(storeGet(READ_KEY) ?? '{}');
    return marks && typeof marks === 'object' && !Array.isArray(marks) ? marks : {};
  } catch {
    return {};
  }
}
export const saveReadMarks = (marks) => storeSet(READ_KEY, JSON.stringify(marks));

export const alertsTurnedOff = () => storeGet(PUSH_OFF_KEY) === '1';
export const setAlertsTurnedOff = (off) => storeSet(PUSH_OFF_KEY, off ? '1' : null);

// Pure rules of the chat panel: conversations, the line a message shows, sizes and times, the
// picture-shrinking arithmetic and the bounded message list. No DOM here, so node tests run them.

export const EVERYONE = '*';
export const MAX_MESSAGES = 500;
export const MAX_FILE_BYTES = 26214400;      // 25 MiB: the server refuses more
export const SHRINK_FROM_BYTES = 409600;     // 400 KB: smaller pictures go as they are
export const SHRINK_LONG_SIDE = 1600;
export const SHRINK_QUALITY = 0.85;
const MIB = 1048576;

const INLINE_PICTURES = new Set(['image/jpeg', 'image/png', 'image/gif', 'image/webp']);
const SHRINKABLE = new Set(['image/jpeg', 'image/png', 'image/webp']);

// HEIC and HEIF are pictures to the server but most browsers can't draw them: shown as files.
export const isInlinePicture = (type) => INLINE_PICTURES.has(type);

// The conversation a message belongs to, seen from `me`.
export function conversationOf(msg, me) {
  if (msg.to == null || msg.to === '') return EVERYONE;
  return msg.from === me ? msg.to : msg.from;
}

export const two = (n) => String(n).padStart(2, '0');
export const clockText = (secs) => `${Math.floor(secs / 60)}:${two(Math.floor(secs % 60))}`;
export const timeText = (ms) => {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
};

// "Today" for today's local date, else the local date.
export function dayText(ms, now, todayWord) {
  const d = new Date(ms);
  if (d.toDateString() === new Date(now).toDateString()) return todayWord;
  return d.toLocaleDateString();
}

export function sizeText(bytes) {
  if (bytes >= MIB) return `${(bytes / MIB).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

const REASONS = { declined: 'rDeclined', busy: 'rBusy', cancelled: 'rCancelled' };

// The one-line text of a message: in the users list, the conversation bar and call-log entries.
export function messageLine(msg, t) {
  if (msg.call && typeof msg.call === 'object') {
    const kind = msg.call.video ? t.callVideo : t.callVoice;
    if (msg.call.result === 'answered') {
      return `📞 ${msg.from} → ${msg.to} · ${kind} ${clockText(Number(msg.call.secs) || 0)}`;
    }
    const reason = t[REASONS[msg.call.result] ?? 'rNoAnswer'];
    return `📞 ${t.rMissed}${kind}: ${msg.from} → ${msg.to} (${reason})`;
  }
  const text = typeof msg.text === 'string' ? msg.text : '';
  if (msg.file && typeof msg.file === 'object') {
    const label = isInlinePicture(msg.file.type) ? t.photo : `📎 ${msg.file.name}`;
    return text ? `${label} ${text}` : label;
  }
  return text;
}

// Picture shrinking: which files are worth it, and the size they are drawn at.
export const shouldShrink = (file) => SHRINKABLE.has(file.type) && file.size >= SHRINK_FROM_BYTES;

export function shrunkSize(width, height, longSide = SHRINK_LONG_SIDE) {
  const scale = Math.min(1, longSide / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export function jpgName(name) {
  const dot = name.lastIndexOf('.');
  return `${dot > 0 ? name.slice(0, dot) : name}.jpg`;
}

export const unreadBadge = (n) => (n > 99 ? '99+' : String(n));

// The key a push subscription needs: base64url text with its padding restored, as bytes.
export function base64UrlBytes(text) {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (text.length % 4)) % 4);
  const raw = atob(b64);
  return Uint8Array.from(raw, (c) => c.charCodeAt(0));
}

// The panel's messages: at most 500, oldest first, each id once.
export class MessageList {
  constructor() {
    this.items = [];
    this.ids = new Set();
  }

  replace(messages) {
    this.items = [];
    this.ids.clear();
    for (const m of messages) this.add(m);
  }

  // False when the message was already held (the same push twice shows once).
  add(msg) {
    if (!msg || typeof msg !== 'object') return false;
    if (msg.id != null && this.ids.has(msg.id)) return false;
    this.items.push(msg);
    if (msg.id != null) this.ids.add(msg.id);
    while (this.items.length > MAX_MESSAGES) {
      const dropped = this.items.shift();
      if (dropped.id != null) this.ids.delete(dropped.id);
    }
    return true;
  }

  // A person's new name, everywhere the old one stood.
  rename(from, to) {
    for (const m of this.items) {
      if (m.from === from) {
        m.from = to;
        m.fromName = to;
      }
      if (m.to === from) m.to = to;
    }
  }

  of(conversation, me) {
    return this.items.filter((m) => conversationOf(m, me) === conversation);
  }

  last(conversation, me) {
    for (let i = this.items.length - 1; i >= 0; i--) {
      if (conversationOf(this.items[i], me) === conversation) return this.items[i];
    }
    return null;
  }

  unread(conversation, me, mark) {
    return this.of(conversation, me).filter((m) => m.from !== me && Number(m.timestamp) > (mark ?? 0)).length;
  }
}

// The device id: the stored one, else the cookie's (lower-case letters and digits only), else new.
export function chooseDeviceId(stored, cookie, makeNew) {
  if (typeof stored === 'string' && stored) return stored;
  const fromCookie = typeof cookie === 'string' ? cookie.replace(/[^a-z0-9]/g, '') : '';
  return fromCookie || makeNew();
}

export const newDeviceId = (now = Date.now()) => Math.random().toString(36).slice(2) + now.toString(36);

export function cookieValue(cookieText, name) {
  for (const part of String(cookieText ?? '').split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0 && part.slice(0, eq).trim() === name) return part.slice(eq + 1).trim();
  }
  return null;
}

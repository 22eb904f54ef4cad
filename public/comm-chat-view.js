// Drawing of the chat panel's main area: the users list, the conversation bar and the chat of
// the active conversation. Every name and text goes in as text; an attachment is shown only
// through its address on this server, whatever a message claims.
import { el, clear } from './admin/dom.js';
import { EVERYONE, messageLine, isInlinePicture, sizeText, timeText, dayText, unreadBadge } from './comm-format.js';
import { attachmentUrl } from './comm-attach.js';

const KEEP_AT_END_SLACK = 80;

// view: { t, me, users, messages (MessageList), active, marks, select(key), call(name, video) }
export function drawUsers(list, view) {
  const { t, me, users, messages, marks } = view;
  const row = (key, avatarText, online, title, subline, withCalls) => {
    const unread = messages.unread(key, me, marks[key]);
    return el('div', { class: `comm-user${view.active === key ? ' comm-active' : ''}`, dataset: { conv: key },
      onclick: () => view.select(key) },
    el('div', { class: 'comm-avatar' }, avatarText, online && el('span', { class: 'comm-online-dot' })),
    el('div', { class: 'comm-user-text' }, el('div', { class: 'comm-user-name' }, title),
      el('div', { class: 'comm-user-line' }, subline)),
    unread > 0 && el('span', { class: 'comm-badge' }, unreadBadge(unread)),
    withCalls && callButtons(view, key));
  };
  const lastLine = (key) => {
    const last = messages.last(key, me);
    return last ? messageLine(last, t) : '';
  };
  const rows = [row(EVERYONE, '★', false, t.everyone, lastLine(EVERYONE), false)];
  for (const u of users) {
    rows.push(row(u.clientId, String(u.displayName ?? u.clientId).slice(0, 1).toUpperCase(), u.online === true,
      u.displayName ?? u.clientId, lastLine(u.clientId) || (u.online ? t.online : t.offline), true));
  }
  if (!users.length) rows.push(el('div', { class: 'comm-nobody' }, t.nobody));
  clear(list, rows);
}

function callButtons(view, name) {
  const stop = (fn) => (e) => {
    e.stopPropagation();
    fn();
  };
  return el('span', { class: 'comm-call-buttons-inline' },
    el('button', { type: 'button', class: 'comm-voice', title: view.t.voice, onclick: stop(() => view.call(name, false)) }, '📞'),
    el('button', { type: 'button', class: 'comm-video', title: view.t.video, onclick: stop(() => view.call(name, true)) }, '🎥'));
}

export function drawBar(bar, input, view) {
  const { t, users, active } = view;
  if (active === EVERYONE) {
    clear(bar, el('span', { class: 'comm-bar-name' }, t.everyone));
    input.placeholder = t.msgEveryone;
    return;
  }
  const user = users.find((u) => u.clientId === active);
  const state = user ? ` · ${user.online ? t.online : t.offline}` : '';
  clear(bar, el('span', { class: 'comm-bar-name' }, active + state), callButtons(view, active));
  input.placeholder = `${t.msgTo}${active}…`;
}

function attachmentView(file, chat) {
  const url = attachmentUrl(String(file.id ?? ''));
  if (isInlinePicture(file.type)) {
    const img = el('img', { class: 'comm-picture', loading: 'lazy', alt: String(file.name ?? '') });
    img.addEventListener('load', () => {
      // A picture that loads late keeps the view at the end when the reader was there.
      if (chat.scrollHeight - chat.scrollTop - chat.clientHeight <= img.clientHeight + KEEP_AT_END_SLACK) {
        chat.scrollTop = chat.scrollHeight;
      }
    });
    img.src = url;
    return el('a', { href: url, target: '_blank', rel: 'noopener' }, img);
  }
  return el('a', { class: 'comm-file', href: url, download: String(file.name ?? 'file') },
    `📎 ${file.name} ${sizeText(Number(file.size) || 0)}`);
}

export function drawChat(chat, view) {
  const { t, me, messages, active } = view;
  const parts = [];
  let day = null;
  const now = Date.now();
  for (const m of messages.of(active, me)) {
    const ts = Number(m.timestamp) || 0;
    const thisDay = new Date(ts).toDateString();
    if (thisDay !== day) {
      day = thisDay;
      parts.push(el('div', { class: 'comm-day' }, dayText(ts, now, t.today)));
    }
    if (m.call && typeof m.call === 'object') {
      const missed = m.call.result !== 'answered';
      parts.push(el('div', { class: `comm-call-entry${missed ? ' comm-missed' : ''}` },
        `${messageLine(m, t)} · ${timeText(ts)}`));
      continue;
    }
    const mine = m.from === me;
    parts.push(el('div', { class: `comm-msg${mine ? ' comm-mine' : ''}`, dataset: { id: String(m.id ?? '') } },
      !mine && active === EVERYONE && el('div', { class: 'comm-msg-from' }, m.fromName ?? m.from),
      m.file && typeof m.file === 'object' && attachmentView(m.file, chat),
      typeof m.text === 'string' && m.text && el('div', { class: 'comm-msg-text' }, m.text),
      el('div', { class: 'comm-msg-time' }, timeText(ts))));
  }
  clear(chat, parts);
  chat.scrollTop = chat.scrollHeight;
}

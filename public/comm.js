// The chat and call panel of the live page. There are no accounts: a device chooses a name once
// and is that person from then on, in everyone's list, in private chats and for calls.
// Everything travels over the page's one live socket as comm requests and pushes; attachments go
// over HTTP.
//
// createCommPanel(socket, isZh, { button }) -> { init(), refreshLangText(), open(), close(),
// toggle(), button }. `socket` is connectWS()'s object; `isZh()` says whether the page is in
// Chinese. `button` is the page's chat button (made here when not given: the page places
// panel.button in its top bar); it gets the unread dot and the alert warning "!".
import { el } from './admin/dom.js';
import { commTexts } from './comm-texts.js';
import { EVERYONE, MessageList, conversationOf } from './comm-format.js';
import { loadDeviceId, loadName, saveName, loadReadMarks, saveReadMarks } from './comm-device.js';
import { createAlerts } from './comm-alerts.js';
import { uploadAttachment, TooBig } from './comm-attach.js';
import { drawUsers, drawBar, drawChat } from './comm-chat-view.js';
import { createCalls } from './comm-call.js';
import { unlockAudioOnFirstGesture } from './comm-tones.js';

const CHECK_DELAY_MS = 300;
const NAME_FOCUS_DELAY_MS = 50;
const ICON = 'vornchat-icon.png';

let stylesAdded = false;
function addStyles() {
  if (stylesAdded) return;
  stylesAdded = true;
  document.head.append(el('link', { rel: 'stylesheet', href: new URL('comm.css', import.meta.url).href }));
}

export function createCommPanel(socket, isZh = () => false, options = {}) {
  addStyles();
  const t = () => commTexts(isZh());
  const deviceId = loadDeviceId();
  const messages = new MessageList();
  const marks = loadReadMarks();
  let me = null;
  let named = false;
  let everybody = [];  // the last users list, own entry included
  const others = () => everybody.filter((u) => u.clientId !== me);
  let active = EVERYONE;
  let laterChosen = false;
  let isOpen = false;

  const request = (type, fields = {}) => socket.request(type, fields);
  const android = (obj) => {
    try {
      window.VornAndroid?.post?.(JSON.stringify(obj));
    } catch {
      // the app's bridge went away
    }
  };
  const inApp = () => Boolean(window.VornAndroid);

  // ---- elements -------------------------------------------------------------------------------
  const dot = el('span', { class: 'comm-dot', hidden: true });
  const warn = el('span', { class: 'comm-warn', hidden: true }, '!');
  const button = options.button ?? el('button', { type: 'button', class: 'comm-open-btn' }, '💬');
  button.classList.add('comm-chat-button');
  button.append(dot, warn);
  button.addEventListener('click', (e) => {
    if (e.target === warn && alerts.state().supported && !alerts.state().on && !alerts.state().blocked) {
      e.stopPropagation();
      alerts.toggle(true);
      return;
    }
    toggle();
  });

  const meButton = el('button', { type: 'button', class: 'comm-me', hidden: true, onclick: () => rename() });
  const alertToggle = el('button', { type: 'button', class: 'comm-alert-toggle', hidden: true,
    onclick: () => alerts.toggle() });
  const titleText = el('span', { class: 'comm-title' });
  const closeBtn = el('button', { type: 'button', class: 'comm-close', onclick: () => close() }, '✕');
  // Without push support the hint says so until it is tapped away.
  let unsupportedHintDismissed = false;
  const hint = el('div', { class: 'comm-hint', hidden: true, onclick: () => {
    if (alerts.state().supported) alerts.toggle(true);
    else {
      unsupportedHintDismissed = true;
      draw();
    }
  } });

  const nameAsk = el('p', { class: 'comm-ask' });
  const nameInput = el('input', { class: 'comm-name-input', maxLength: 24, autocomplete: 'off' });
  const nameMsg = el('div', { class: 'comm-name-msg' });
  const laterBtn = el('button', { type: 'button', class: 'comm-later', onclick: () => later() });
  const startBtn = el('button', { type: 'submit', class: 'comm-start' });
  const nameForm = el('form', { class: 'comm-name-form', hidden: true, onsubmit: (e) => { e.preventDefault(); claim(); } },
    el('div', { class: 'comm-name-icon' }, '💬'), nameAsk, nameInput, nameMsg,
    el('div', { class: 'comm-name-buttons' }, laterBtn, startBtn));

  const usersList = el('div', { class: 'comm-users' });
  const bar = el('div', { class: 'comm-bar' });
  const chat = el('div', { class: 'comm-chat' });
  const fileInput = el('input', { type: 'file', class: 'comm-file-input', hidden: true });
  const attachBtn = el('button', { type: 'button', class: 'comm-attach', onclick: () => fileInput.click() }, '📎');
  const textInput = el('input', { class: 'comm-text', maxLength: 2000, autocomplete: 'off' });
  const sendBtn = el('button', { type: 'button', class: 'comm-send', onclick: () => sendText() });
  const main = el('div', { class: 'comm-main', hidden: true }, usersList, bar, chat,
    el('div', { class: 'comm-composer' }, attachBtn, fileInput, textInput, sendBtn));

  const panel = el('div', { class: 'comm-panel', hidden: true },
    el('div', { class: 'comm-head' }, el('span', { class: 'comm-head-icon' }, '💬'), titleText, meButton, alertToggle, closeBtn),
    hint, nameForm, main);
  document.body.append(panel);

  // ---- drawing --------------------------------------------------------------------------------
  const view = () => ({ t: t(), me, users: others(), messages, marks, active, select, call: (name, video) => calls.start(name, video) });

  function drawAlerts() {
    const tx = t();
    const { supported, on, blocked } = alerts.state();
    const app = inApp();
    alertToggle.hidden = !supported || app;
    alertToggle.textContent = on ? tx.notifOn : tx.notifOff;
    alertToggle.classList.toggle('comm-on', on);
    const off = me && !on && !app;
    hint.hidden = true;
    if (supported && off) {
      hint.hidden = false;
      hint.textContent = blocked ? tx.notifBlocked : tx.notifHint;
    } else if (!supported && me && !app && !unsupportedHintDismissed) {
      hint.hidden = false;
      hint.textContent = tx.notifBlocked;
    }
    const warnOn = Boolean(supported && off);
    warn.hidden = !warnOn;
    button.title = warnOn ? `${tx.title} - ${tx.notifHint}` : tx.title;
  }

  function anyUnread() {
    if (messages.unread(EVERYONE, me, marks[EVERYONE]) > 0) return true;
    return others().some((u) => messages.unread(u.clientId, me, marks[u.clientId]) > 0);
  }

  function draw() {
    const tx = t();
    titleText.textContent = tx.title;
    nameAsk.textContent = tx.askName;
    nameInput.placeholder = tx.namePh;
    laterBtn.textContent = tx.later;
    startBtn.textContent = tx.start;
    attachBtn.title = tx.attach;
    sendBtn.textContent = tx.send;
    meButton.hidden = !me;
    meButton.textContent = me ? `${tx.me}${me} ✎` : '';
    meButton.title = tx.rename;
    nameForm.hidden = Boolean(me);
    main.hidden = !me;
    drawAlerts();
    if (me) {
      const v = view();
      drawUsers(usersList, v);
      drawBar(bar, textInput, v);
      drawChat(chat, v);
    }
    dot.hidden = !(anyUnread() || (!me && !laterChosen));
    calls.redraw();
  }

  // ---- read marks -----------------------------------------------------------------------------
  function markRead(conv) {
    const last = messages.last(conv, me);
    const ts = Number(last?.timestamp) || 0;
    if (last && ts > (marks[conv] ?? 0)) {
      marks[conv] = ts;
      saveReadMarks(marks);
    }
  }

  function select(key) {
    active = key;
    markRead(key);
    draw();
    if (matchMedia('(pointer: fine)').matches) textInput.focus();
  }

  // ---- the panel ------------------------------------------------------------------------------
  function open() {
    isOpen = true;
    panel.hidden = false;
    if (me) markRead(active);
    else setTimeout(() => nameInput.focus(), NAME_FOCUS_DELAY_MS);
    draw();
  }
  function close() {
    isOpen = false;
    panel.hidden = true;
  }
  const toggle = () => (isOpen ? close() : open());

  // ---- names ----------------------------------------------------------------------------------
  function setName(name) {
    me = name;
    if (name) saveName(name);
  }

  async function hello() {
    try {
      const answer = await request('commHello', { deviceId });
      setName(typeof answer.name === 'string' ? answer.name : null);
      if (!me) saveName(null);
    } catch {
      // keep the stored name
    }
    if (me) await register();
    draw();
    if (!me && !laterChosen && !isOpen) open();
  }

  async function register() {
    try {
      const answer = await request('commRegister', { deviceId });
      named = typeof answer.name === 'string';
      if (named) setName(answer.name);
      await request('commVisible', { visible: !document.hidden }).catch(() => {});
      if (named) await loadHistory();
    } catch {
      named = false;
    }
  }

  async function loadHistory() {
    try {
      const answer = await request('commGetChatHistory', {});
      messages.replace(Array.isArray(answer.messages) ? answer.messages : []);
      if (isOpen) markRead(active);
    } catch {
      // the next registration loads it again
    }
    draw();
  }

  let checkTimer = null;
  nameInput.addEventListener('input', () => {
    clearTimeout(checkTimer);
    const text = nameInput.value.trim();
    if (!text) {
      showNameMsg('', null);
      return;
    }
    checkTimer = setTimeout(async () => {
      try {
        const answer = await request('commCheckName', { deviceId, name: text });
        if (nameInput.value.trim() !== text) return;
        const tx = t();
        if (answer.invalid) showNameMsg(tx.invalid, false);
        else if (answer.free === true) showNameMsg(tx.free, true);
        else showNameMsg(tx.taken, false);
      } catch {
        // a check is only a hint
      }
    }, CHECK_DELAY_MS);
  });

  function showNameMsg(text, good) {
    nameMsg.textContent = text;
    nameMsg.classList.toggle('comm-good', good === true);
    nameMsg.classList.toggle('comm-bad', good === false);
  }

  async function claim() {
    const name = nameInput.value.trim();
    if (!name) {
      nameInput.focus();
      return;
    }
    startBtn.disabled = true;
    try {
      const answer = await request('commClaim', { deviceId, name });
      setName(answer.name);
      named = true;
      await request('commVisible', { visible: !document.hidden }).catch(() => {});
      await loadHistory();
      draw();
      alerts.afterClaim();
    } catch (err) {
      const tx = t();
      const reason = err?.message;
      showNameMsg(reason === 'taken' ? tx.taken : reason === 'invalid' ? tx.invalid : tx.failed, false);
    } finally {
      startBtn.disabled = false;
    }
  }

  function later() {
    laterChosen = true;
    close();
    draw();
  }

  const RENAME_FAILURES = { taken: 'taken', invalid: 'invalid', wait: 'renameWait', 'in a call': 'renameInCall' };

  async function rename() {
    if (!named) return;
    const answer = prompt(t().newName, me);
    if (answer == null) return;
    const name = answer.trim();
    if (!name || name === me) return;
    try {
      const reply = await request('commRename', { name });
      if (typeof reply.name === 'string') nameChanged(me, reply.name);
    } catch (err) {
      alert(t()[RENAME_FAILURES[err?.message] ?? 'failed']);
    }
  }

  function nameChanged(from, to) {
    if (typeof from !== 'string' || typeof to !== 'string' || from === to) return;
    messages.rename(from, to);
    if (from in marks) {
      marks[to] = marks[from];
      delete marks[from];
      saveReadMarks(marks);
    }
    if (active === from) active = to;
    calls.rename(from, to);
    if (me === from) setName(to);
    draw();
  }

  // ---- chat -----------------------------------------------------------------------------------
  const to = () => (active === EVERYONE ? {} : { to: active });

  function sendText() {
    const text = textInput.value;
    if (!named || !text.trim()) return;
    textInput.value = '';
    request('commChatMessage', { ...to(), text }).catch(() => {});
  }

  textInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      sendText();
    }
  });

  fileInput.addEventListener('change', async () => {
    const file = fileInput.files?.[0];
    fileInput.value = '';
    if (!file || !named) return;
    attachBtn.disabled = true;
    try {
      const id = await uploadAttachment(file);
      const text = textInput.value.trim();
      await request('commChatMessage', { ...to(), text, file: { id } });
      if (text) textInput.value = '';
    } catch (err) {
      alert(err instanceof TooBig ? t().tooBig : t().sendFailed);
    } finally {
      attachBtn.disabled = false;
    }
  });

  function incoming(msg) {
    if (!messages.add(msg)) return;
    const conv = conversationOf(msg, me);
    if (inApp() && document.hidden && msg.from !== me) {
      android({ notify: { title: t().newMsg + msg.from, body: msg.text || '📎', tag: `vorn-comm-${conv}` } });
    }
    if (isOpen && conv === active && !document.hidden) markRead(conv);
    draw();
  }

  // ---- calls ----------------------------------------------------------------------------------
  async function notify(title, body, tag) {
    if (!('Notification' in window) || Notification.permission !== 'granted') return;
    const icon = new URL(ICON, location.href).href;
    try {
      const registration = await navigator.serviceWorker?.getRegistration();
      if (registration) await registration.showNotification(title, { body, tag, icon, renotify: true });
      else new Notification(title, { body, tag, icon });
    } catch {
      // a notification is a courtesy
    }
  }

  const calls = createCalls({ request, texts: t, me: () => me, named: () => named, android, inApp, openPanel: open, notify });

  // ---- alerts ---------------------------------------------------------------------------------
  const alerts = createAlerts({
    request,
    deviceId,
    hasName: () => Boolean(me),
    confirmOff: () => confirm(t().notifOffWarn),
    changed: () => draw(),
  });

  // ---- wiring ---------------------------------------------------------------------------------
  socket.onStatus((up) => {
    if (up) {
      hello();
      alerts.automatic();
    } else {
      named = false;
    }
  });

  socket.onPush((msg) => {
    if (!msg || typeof msg !== 'object') return;
    if (msg.type === 'commUsers' && Array.isArray(msg.users)) {
      everybody = msg.users.filter((u) => u && typeof u === 'object' && typeof u.clientId === 'string');
      draw();
    } else if (msg.type === 'commChatMessage' || (msg.type === undefined && typeof msg.text === 'string' && 'timestamp' in msg)) {
      incoming(msg);
    } else if (msg.type === 'commNameChanged') {
      nameChanged(msg.from, msg.to);
    } else if (msg.type === 'commSignal') {
      calls.onSignal(msg);
    }
  });

  document.addEventListener('visibilitychange', () => {
    if (named) request('commVisible', { visible: !document.hidden }).catch(() => {});
    if (!document.hidden && isOpen && me) {
      markRead(active);
      draw();
    }
  });

  navigator.serviceWorker?.addEventListener('message', (e) => {
    if (e.data && e.data.type === 'openComm') open();
  });

  unlockAudioOnFirstGesture();

  return {
    button,
    open,
    close,
    toggle,
    init() {
      setName(loadName());
      draw();
      hello();
      alerts.readState();
    },
    refreshLangText: draw,
  };
}


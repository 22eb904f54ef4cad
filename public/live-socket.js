// The one live socket of a page: pushes from the server and requests answered by a "result".
import { BASE } from './base.js';

const RECONNECT_MS = 2000;
// The server answers a request at once; one still unanswered after this is given up.
const REQUEST_LIMIT_MS = 30000;

export function connectWS() {
  const pushListeners = [];
  const statusListeners = [];
  const waiting = new Map();  // requestId -> { resolve, reject }
  let nextId = 1;             // never reset: a late reply can't settle a newer request
  let ws = null;

  const url = () => `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}${BASE}/ws`;
  const tellStatus = (up) => statusListeners.forEach((fn) => fn(up));

  function open() {
    const socket = new WebSocket(url());
    ws = socket;
    let closed = false;
    socket.onopen = () => tellStatus(true);
    socket.onerror = () => socket.close();
    socket.onclose = () => {
      if (closed) return;
      closed = true;
      // The replies of this socket can no longer come.
      for (const { reject, timer } of waiting.values()) {
        clearTimeout(timer);
        reject(new Error('Not connected'));
      }
      waiting.clear();
      tellStatus(false);
      afterClose();
    };
    socket.onmessage = (e) => {
      if (typeof e.data !== 'string') return;
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch {
        return;
      }
      if (msg && msg.type === 'result' && waiting.has(msg.requestId)) {
        const { resolve, reject, timer } = waiting.get(msg.requestId);
        clearTimeout(timer);
        waiting.delete(msg.requestId);
        if (msg.ok === true) resolve(msg);
        else reject(new Error(typeof msg.error === 'string' && msg.error ? msg.error : 'request failed'));
        return;
      }
      pushListeners.forEach((fn) => fn(msg));
    };
  }

  // A socket that closes because the session ended would only be refused again: reload, and the
  // session gate sends the page to sign-in. Anything else is retried.
  async function afterClose() {
    try {
      const res = await fetch(`${BASE}/api/health`, { cache: 'no-store', credentials: 'same-origin' });
      if (res.status === 401) {
        location.reload();
        return;
      }
    } catch {
      // unreachable server: retry like any other close
    }
    setTimeout(open, RECONNECT_MS);
  }

  function request(type, fields = {}) {
    if (!ws || ws.readyState !== WebSocket.OPEN) return Promise.reject(new Error('Not connected'));
    const requestId = String(nextId++);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        waiting.delete(requestId);
        reject(new Error('No answer'));
      }, REQUEST_LIMIT_MS);
      waiting.set(requestId, { resolve, reject, timer });
      ws.send(JSON.stringify({ type, requestId, ...fields }));
    });
  }

  open();
  return {
    request,
    onPush: (fn) => pushListeners.push(fn),
    onStatus: (fn) => statusListeners.push(fn),
  };
}

export function connectLiveSocket(onMessage, onStatus) {
  const socket = connectWS();
  socket.onPush(onMessage);
  if (onStatus) socket.onStatus(onStatus);
  return socket;
}

// The refresh rhythm of the admin, live and layout pages: a push asks for one refresh 150 ms later
// (a burst of pushes gives one), and one runs every 10 s regardless. Refreshes never overlap: one
// asked for while another runs follows it. Returns the function that asks for a refresh.
export function startRefreshRhythm(refresh, { pushDelayMs = 150, everyMs = 10000 } = {}) {
  let timer = null;
  let running = false;
  let again = false;
  async function run() {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      await refresh();
    } catch (err) {
      console.error('refresh failed', err);
    } finally {
      running = false;
      if (again) {
        again = false;
        run();
      }
    }
  }
  setInterval(run, everyMs);
  return function schedule() {
    clearTimeout(timer);
    timer = setTimeout(run, pushDelayMs);
  };
}

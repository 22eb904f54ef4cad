// Plays a camera in a <video> without plug-ins: the server turns the RTSP stream into fragmented MP4
// and sends it over "/camera-ws"; the fragments go into a Media Source Extensions buffer.
import { BASE } from './base.js';

const CODEC_CANDIDATES = ['avc1.640028', 'avc1.4d0028', 'avc1.42e01e'].map((c) => `video/mp4; codecs="${c}"`);
const RECONNECT_MS = 3000;
// A page that can't keep up (a busy phone) would queue without end: past this it starts over from a
// fresh stream, which begins with its own header and key frame.
const QUEUE_LIMIT_BYTES = 16 * 1024 * 1024;
// A live picture needs little history: what lies further behind the playhead is dropped, so the
// buffer never fills up on a camera watched for days.
const KEEP_BEHIND_S = 30;
const TRIM_TO_S = 10;
// The server gives up on a camera that never sends a picture, but not on one that stops sending:
// a socket quiet this long is closed and opened again.
const QUIET_LIMIT_MS = 20000;
// A player left behind the newest picture (a tab in the background) jumps forward to it.
const LIVE_LAG_LIMIT_S = 10;
const LIVE_EDGE_GAP_S = 0.5;

function mediaSourceKind() {
  if (window.ManagedMediaSource) return { Source: window.ManagedMediaSource, managed: true };
  if (window.MediaSource) return { Source: window.MediaSource, managed: false };
  return null;
}

function streamSource() {
  const own = window.vornCameraService;
  if (typeof own === 'string' && /^wss?:/i.test(own)) return own.replace(/\/+$/, '');
  return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}${BASE}`;
}

// A video element ready for a camera: muted (the property is what autoplay checks), inline, autoplaying.
export function cameraVideo(className) {
  const video = document.createElement('video');
  video.className = className;
  video.muted = true;
  video.autoplay = true;
  video.playsInline = true;
  return video;
}

export function pickCodecType(isTypeSupported) {
  return CODEC_CANDIDATES.find((type) => { try { return isTypeSupported(type); } catch { return false; } })
    ?? CODEC_CANDIDATES[0];
}

export function attachCameraPlayer(video, rtspUrl) {
  const kind = mediaSourceKind();
  let stopped = false;
  let socket = null;
  let mediaSource = null;
  let sourceBuffer = null;
  let objectUrl = null;
  let queue = [];
  let queuedBytes = 0;
  let retryTimer = null;
  let quietTimer = null;
  let seenInPage = video.isConnected;

  // The element went from the page (its widget or tile was redrawn away): nothing may outlive it.
  function goneFromPage() {
    if (video.isConnected) {
      seenInPage = true;
      return false;
    }
    return seenInPage;
  }

  function releaseObjectUrl() {
    if (objectUrl) URL.revokeObjectURL(objectUrl);
    objectUrl = null;
  }

  function makeSourceBuffer(type) {
    let buffer;
    try {
      buffer = mediaSource.addSourceBuffer(type);
    } catch (err) {
      console.error('camera stream: this browser can\'t play', type, err);
      return false;
    }
    buffer.mode = 'segments';
    // A buffer of an earlier connection may still finish an append: only the current one pumps.
    buffer.addEventListener('updateend', () => { if (buffer === sourceBuffer) afterUpdate(); });
    sourceBuffer = buffer;
    return true;
  }

  // Keeps the playhead on the picture: at the start of the buffer (a stream may not begin at 0) and
  // near its end when it fell behind; drops old history.
  function keepLive() {
    const { buffered } = sourceBuffer;
    if (!buffered.length) return false;
    const start = buffered.start(0);
    const end = buffered.end(buffered.length - 1);
    if (video.currentTime < start || end - video.currentTime > LIVE_LAG_LIMIT_S) {
      video.currentTime = Math.max(start, end - LIVE_EDGE_GAP_S);
    }
    if (video.currentTime - start > KEEP_BEHIND_S) {
      sourceBuffer.remove(start, video.currentTime - TRIM_TO_S);
      return true;
    }
    return false;
  }

  function afterUpdate() {
    if (stopped || !sourceBuffer) return;
    try {
      if (keepLive()) return;  // the removal ends with its own updateend
    } catch (err) {
      console.error('camera stream: buffer upkeep failed', err);
    }
    pump();
  }

  function pump() {
    while (sourceBuffer && !sourceBuffer.updating && queue.length) {
      const fragment = queue.shift();
      queuedBytes -= fragment.byteLength;
      try {
        sourceBuffer.appendBuffer(fragment);
        return;
      } catch (err) {
        // A buffer in a bad state refuses this piece; the next may still fit.
        console.error('camera stream: fragment dropped', err);
      }
    }
  }

  function onText(text) {
    let msg = null;
    try {
      msg = JSON.parse(text);
    } catch {
      // not a codec message: reported below like any other text
    }
    if (msg && msg.type === 'codec' && typeof msg.mime === 'string') {
      if (!sourceBuffer) makeSourceBuffer(msg.mime);
      return;
    }
    console.error('camera stream error:', text);
  }

  function onFragment(data) {
    if (!sourceBuffer && !makeSourceBuffer(pickCodecType((t) => kind.Source.isTypeSupported(t)))) return;
    queue.push(data.slice(0));
    queuedBytes += data.byteLength;
    if (queuedBytes > QUEUE_LIMIT_BYTES) {
      console.error('camera stream: the page fell behind, starting over');
      socket.close();
      return;
    }
    pump();
  }

  function openSocket() {
    const ws = new WebSocket(`${streamSource()}/camera-ws?url=${encodeURIComponent(String(rtspUrl))}`);
    ws.binaryType = 'arraybuffer';
    socket = ws;
    const watchQuiet = () => {
      clearTimeout(quietTimer);
      quietTimer = setTimeout(() => ws.close(), QUIET_LIMIT_MS);
    };
    watchQuiet();
    ws.onmessage = (e) => {
      if (ws !== socket || stopped) return;
      watchQuiet();
      if (goneFromPage()) {
        stop();
        return;
      }
      if (typeof e.data === 'string') onText(e.data);
      else onFragment(e.data);
    };
    ws.onerror = () => ws.close();
    ws.onclose = () => {
      if (ws !== socket || stopped) return;
      clearTimeout(quietTimer);
      retryTimer = setTimeout(connect, RECONNECT_MS);
    };
  }

  function connect() {
    retryTimer = null;
    if (stopped) return;
    if (goneFromPage()) {
      stop();
      return;
    }
    if (!kind) {
      console.error('camera stream: no MediaSource/ManagedMediaSource support in this browser');
      return;
    }
    releaseObjectUrl();
    queue = [];
    queuedBytes = 0;
    sourceBuffer = null;
    socket = null;
    const source = new kind.Source();
    mediaSource = source;
    if (kind.managed) video.disableRemotePlayback = true;
    source.addEventListener('sourceopen', () => {
      if (!stopped && source === mediaSource) openSocket();
    }, { once: true });
    objectUrl = URL.createObjectURL(source);
    video.src = objectUrl;
  }

  function stop() {
    if (stopped) return;
    stopped = true;
    clearTimeout(retryTimer);
    clearTimeout(quietTimer);
    if (socket) socket.close();
    socket = null;
    releaseObjectUrl();
    video.removeAttribute('src');
    video.load();
  }

  connect();
  return { stop };
}

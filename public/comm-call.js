// One-to-one calls of the chat panel over WebRTC. Only the signalling travels through the server
// ("commSignal" requests and pushes); the media go between the browsers.
//
// createCalls(ctx) with ctx: { request(type, fields), texts(), me(), named(), android(obj),
// inApp(), openPanel(), notify(title, body, tag) } returns { start(name, video), onSignal(msg),
// busy(), partner(), state(), rename(from, to), redraw() }.
import { clockText } from './comm-format.js';
import { startRing, startRingback, stopTone, audioContext, audioSession } from './comm-tones.js';
import { callScreen } from './comm-call-screen.js';

// Used only when the server gives no ICE servers. Empty: a page contacts no outside host unless
// the administrator configured one on the server.
export const FALLBACK_ICE_SERVERS = [];

const RESTART_AFTER_DISCONNECT_MS = 2500;
const LOST_LIMIT_MS = 25000;
const ENDED_NOTE_MS = 1800;
const ACTIVE = new Set(['connecting', 'connected', 'reconnecting']);

export function createCalls(ctx) {
  const call = {
    state: 'idle', partner: null, video: false, iCalled: false, pc: null, local: null, queued: [],
    startedAt: null, clock: null, lost: null, restartTimer: null, muted: false, camOff: false,
    facing: 'user', loud: false, note: '', ringingShown: false, attempt: 0,
  };
  const screen = callScreen({
    accept: () => accept(),
    decline: () => decline(),
    hangup: () => hangup(),
    mute: () => setMuted(!call.muted),
    camera: () => setCamOff(!call.camOff),
    flip: () => flip(),
    speaker: () => {
      call.loud = !call.loud;
      ctx.android({ loud: call.loud });
      draw();
    },
  });

  const signal = (signalType, payload = {}, to = call.partner) =>
    ctx.request('commSignal', { to, signalType, payload });
  const quietSignal = (type, payload) => signal(type, payload).catch(() => {});

  function setState(state) {
    call.state = state;
    draw();
  }

  function draw() {
    const t = ctx.texts();
    let line = '';
    if (call.state === 'calling') line = call.ringingShown ? t.ringing : t.calling;
    if (call.state === 'incoming') line = call.video ? t.incomingVideo : t.incomingVoice;
    if (call.state === 'connecting') line = t.connecting;
    if (call.state === 'reconnecting') line = t.reconnecting;
    if (call.state === 'connected') line = clockText(call.startedAt ? Math.floor((Date.now() - call.startedAt) / 1000) : 0);
    if (call.state === 'ended') line = call.note;
    screen.draw({ ...call, line, inApp: ctx.inApp() }, t);
    if (call.state === 'connected' && !call.clock) call.clock = setInterval(draw, 1000);
    if (call.state !== 'connected' && call.clock) {
      clearInterval(call.clock);
      call.clock = null;
    }
  }

  async function iceServers() {
    try {
      const answer = await ctx.request('commGetIceServers', {});
      if (Array.isArray(answer.iceServers) && answer.iceServers.length) return answer.iceServers;
    } catch {
      // fall through to the built-in list
    }
    return FALLBACK_ICE_SERVERS;
  }

  async function localMedia() {
    if (!navigator.mediaDevices?.getUserMedia) throw new Error(ctx.texts().needHttps);
    audioSession('play-and-record');
    return navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: true, noiseSuppression: true },
      video: call.video ? { facingMode: call.facing, width: { ideal: 1280 }, height: { ideal: 720 } } : false,
    });
  }

  async function makeConnection() {
    const pc = new RTCPeerConnection({ iceServers: await iceServers() });
    const partner = call.partner;
    pc.onicecandidate = (e) => {
      if (e.candidate && call.pc === pc) signal('ice-candidate', e.candidate.toJSON(), partner).catch(() => {});
    };
    pc.ontrack = (e) => {
      if (call.pc !== pc) return;
      screen.attachRemote(e.streams[0] ?? new MediaStream([e.track]));
    };
    pc.onconnectionstatechange = () => {
      if (call.pc !== pc) return;  // a change of an old connection counts for nothing
      connectionChanged(pc.connectionState);
    };
    call.pc = pc;
    return pc;
  }

  function connectionChanged(state) {
    if (state === 'connected') {
      clearTimeout(call.lost);
      call.lost = null;
      call.startedAt ??= Date.now();
      setState('connected');
      return;
    }
    if ((state === 'disconnected' || state === 'failed') && ACTIVE.has(call.state)) {
      setState('reconnecting');
      if (call.iCalled) {
        clearTimeout(call.restartTimer);
        call.restartTimer = setTimeout(restartIce, state === 'failed' ? 0 : RESTART_AFTER_DISCONNECT_MS);
      }
      call.lost ??= setTimeout(() => {
        if (call.state === 'reconnecting') hangup();
      }, LOST_LIMIT_MS);
    }
  }

  async function restartIce() {
    const pc = call.pc;
    if (!pc || !call.iCalled || call.state !== 'reconnecting') return;
    try {
      const offer = await pc.createOffer({ iceRestart: true });
      await pc.setLocalDescription(offer);
      await quietSignal('offer', { sdp: pc.localDescription.toJSON(), restart: true });
    } catch (err) {
      console.warn('ice restart:', err?.message ?? err);
    }
  }

  async function addQueued(pc) {
    const queued = call.queued;
    call.queued = [];
    for (const c of queued) await pc.addIceCandidate(c).catch(() => {});
  }

  function showLocal() {
    screen.attachLocal(call.local);
  }

  async function start(name, video) {
    if (call.state !== 'idle' || !ctx.named() || !name || name === ctx.me()) return;
    audioContext();
    Object.assign(call, { partner: name, video: Boolean(video), iCalled: true, muted: false, camOff: false,
      facing: 'user', ringingShown: false });
    setState('calling');
    const attempt = ++call.attempt;
    try {
      call.local = await localMedia();
    } catch (err) {
      alert(ctx.texts().noMedia + (err?.message ?? err));
      end();
      return;
    }
    if (call.state !== 'calling' || call.attempt !== attempt) {
      end();
      return;
    }
    showLocal();
    const pc = await makeConnection();
    if (call.state !== 'calling' || call.attempt !== attempt) {
      pc.close();
      return;
    }
    for (const track of call.local.getTracks()) pc.addTrack(track, call.local);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    try {
      await signal('offer', { sdp: pc.localDescription.toJSON(), video: call.video });
    } catch {
      end();
      return;
    }
    if (call.state === 'calling' && call.pc === pc) {
      call.ringingShown = true;
      draw();
      startRingback();
      ctx.android({ loud: call.video });
    }
  }

  async function incomingOffer(from, payload) {
    if (call.state !== 'idle' && call.state !== 'ended') {
      if (from !== call.partner) signal('busy', {}, from).catch(() => {});
      return;
    }
    if (call.state === 'ended') end();
    Object.assign(call, { partner: from, video: payload?.video === true, iCalled: false, muted: false,
      camOff: false, facing: 'user' });
    call.state = 'incoming';
    const attempt = ++call.attempt;
    const pc = await makeConnection();
    if (call.state !== 'incoming' || call.attempt !== attempt) {
      // the caller gave up while the connection was being made
      pc.close();
      if (call.pc === pc) call.pc = null;
      return;
    }
    try {
      await pc.setRemoteDescription(payload.sdp);
      await addQueued(pc);
    } catch (err) {
      console.warn('offer:', err?.message ?? err);
    }
    if (call.pc !== pc) return;
    draw();
    audioSession('playback');
    const t = ctx.texts();
    if (ctx.inApp() && document.hidden) ctx.android({ ring: { id: from, name: from, video: call.video } });
    else startRing();
    if (document.hidden) ctx.notify(`📞 ${from}`, call.video ? t.incomingVideo : t.incomingVoice, 'vorn-comm-call');
  }

  async function accept() {
    const pc = call.pc;
    if (call.state !== 'incoming' || !pc) return;
    stopTone();
    ctx.android({ accepted: call.partner });
    ctx.android({ loud: call.video });
    setState('connecting');
    try {
      call.local = await localMedia();
    } catch (err) {
      alert(ctx.texts().noMedia + (err?.message ?? err));
      decline();
      return;
    }
    if (call.pc !== pc) {
      call.local.getTracks().forEach((track) => track.stop());
      return;
    }
    showLocal();
    for (const track of call.local.getTracks()) pc.addTrack(track, call.local);
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    quietSignal('answer', { sdp: pc.localDescription.toJSON() });
    call.startedAt = Date.now();
  }

  function decline() {
    quietSignal('decline');
    end();
  }

  function hangup() {
    quietSignal('hangup');
    end(ctx.texts().ended);
  }

  // Ends the call; with a note the screen shows it for a moment before it closes.
  function end(note) {
    call.attempt++;  // a start or an answer still on its way finds it is over
    const wasRingingHere = call.state === 'incoming';
    const inProgress = call.state !== 'idle';
    if (ctx.inApp() && wasRingingHere && document.hidden) {
      ctx.android({ notify: { title: ctx.texts().missedCall + call.partner, body: '', tag: 'vorn-comm-missed' } });
    }
    ctx.android({ end: true });
    stopTone();
    clearTimeout(call.lost);
    clearTimeout(call.restartTimer);
    call.lost = null;
    if (call.pc) {
      const pc = call.pc;
      call.pc = null;
      pc.close();
    }
    call.local?.getTracks().forEach((track) => track.stop());
    call.local = null;
    screen.detach();
    call.queued = [];
    call.startedAt = null;
    audioSession('auto');
    if (note && inProgress) {
      call.note = note;
      setState('ended');
      setTimeout(() => {
        if (call.state === 'ended') setState('idle');
      }, ENDED_NOTE_MS);
    } else {
      setState('idle');
    }
  }

  async function onSignal(msg) {
    const { from, signalType: type, payload } = msg;
    if (typeof from !== 'string') return;
    const t = ctx.texts();
    const fromPartner = from === call.partner && call.state !== 'idle';
    try {
      if (type === 'offer' && payload?.restart === true) {
        if (!fromPartner || !call.pc) return;
        await call.pc.setRemoteDescription(payload.sdp);
        const answer = await call.pc.createAnswer();
        await call.pc.setLocalDescription(answer);
        quietSignal('answer', { sdp: call.pc.localDescription.toJSON() });
      } else if (type === 'offer') {
        if (payload && typeof payload === 'object' && payload.sdp) await incomingOffer(from, payload);
      } else if (type === 'answer') {
        if (!fromPartner || !call.pc || !payload?.sdp) return;
        await call.pc.setRemoteDescription(payload.sdp);
        await addQueued(call.pc);
        if (call.state === 'calling') {
          stopTone();
          call.startedAt = Date.now();
          setState('connecting');
        }
      } else if (type === 'ice-candidate') {
        if (!fromPartner || !payload || typeof payload !== 'object') return;
        // Early ones wait for the offer's description (the connection may not even exist yet).
        if (call.pc?.remoteDescription) await call.pc.addIceCandidate(payload).catch(() => {});
        else call.queued.push(payload);
      } else if (fromPartner && call.state !== 'ended') {
        if (type === 'hangup') end(call.state === 'incoming' ? t.missed : t.ended);
        else if (type === 'busy') end(call.partner + t.busy);
        else if (type === 'decline') end(call.partner + t.declined);
        else if (type === 'timeout') end(call.iCalled ? t.noAnswer : t.missed);
        else if (type === 'answered-elsewhere') end(t.answeredElsewhere);
      }
    } catch (err) {
      console.warn(`signal ${type}:`, err?.message ?? err);
    }
  }

  function setMuted(muted) {
    call.muted = muted;
    call.local?.getAudioTracks().forEach((track) => { track.enabled = !muted; });
    draw();
  }

  function setCamOff(off) {
    call.camOff = off;
    call.local?.getVideoTracks().forEach((track) => { track.enabled = !off; });
    draw();
  }

  async function flip() {
    if (!call.video || !call.pc || !call.local) return;
    const facing = call.facing === 'user' ? 'environment' : 'user';
    try {
      const fresh = await navigator.mediaDevices.getUserMedia({ video: { facingMode: facing, width: { ideal: 1280 }, height: { ideal: 720 } } });
      const track = fresh.getVideoTracks()[0];
      const sender = call.pc.getSenders().find((s) => s.track?.kind === 'video');
      await sender?.replaceTrack(track);
      for (const old of call.local.getVideoTracks()) {
        old.stop();
        call.local.removeTrack(old);
      }
      track.enabled = !call.camOff;
      call.local.addTrack(track);
      call.facing = facing;
      showLocal();
      draw();
    } catch (err) {
      console.warn('flip:', err?.message ?? err);
    }
  }

  // The app answers a call it rang for through these two.
  window.vornNativeAnswer = () => {
    ctx.openPanel();
    accept();
  };
  window.vornNativeHangup = () => {
    if (call.state === 'incoming') decline();
    else if (call.state !== 'idle' && call.state !== 'ended') hangup();
  };

  return {
    start,
    onSignal,
    busy: () => call.state !== 'idle' && call.state !== 'ended',
    partner: () => call.partner,
    state: () => call.state,
    rename(from, to) {
      if (call.partner === from) call.partner = to;
      draw();
    },
    redraw: draw,
  };
}

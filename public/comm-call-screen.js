// The call screen: a full-screen overlay with the partner's name, a state line, the remote video,
// the local picture and the buttons of the moment. Drawn again on every state change.
import { el, clear } from './admin/dom.js';

export function callScreen(actions) {
  const name = el('div', { class: 'comm-call-name' });
  const line = el('div', { class: 'comm-call-line' });
  const remoteVideo = el('video', { class: 'comm-call-remote', autoplay: true, playsinline: true });
  const localVideo = el('video', { class: 'comm-call-local', autoplay: true, playsinline: true });
  localVideo.muted = true;
  remoteVideo.muted = true;  // the sound plays once, through the audio element
  const remoteAudio = el('audio', { class: 'comm-call-audio', autoplay: true });
  const avatar = el('div', { class: 'comm-call-avatar' });
  const buttons = el('div', { class: 'comm-call-buttons' });
  const root = el('div', { class: 'comm-call', hidden: true },
    remoteVideo, el('div', { class: 'comm-call-head' }, avatar, name, line), localVideo, remoteAudio, buttons);
  document.body.append(root);

  const button = (label, cls, fn, pressed = false) =>
    el('button', { type: 'button', class: `comm-call-btn ${cls}${pressed ? ' comm-pressed' : ''}`, onclick: fn }, label);

  const play = (media) => media.play?.().catch(() => {});
  // The buttons are rebuilt only when what they show changes: the clock redraws every second, and
  // a rebuild between press and release would swallow the tap.
  let buttonsShown = '';

  return {
    root,
    attachRemote(stream) {
      remoteVideo.srcObject = stream;
      remoteAudio.srcObject = stream;
      play(remoteVideo);
      play(remoteAudio);
    },
    attachLocal(stream) {
      localVideo.srcObject = stream;
      if (stream) play(localVideo);
    },
    detach() {
      for (const media of [remoteVideo, localVideo, remoteAudio]) media.srcObject = null;
    },
    draw(call, t) {
      root.hidden = call.state === 'idle';
      if (root.hidden) return;
      root.dataset.state = call.state;
      const videoLayout = call.video && ['connecting', 'connected', 'reconnecting'].includes(call.state);
      root.classList.toggle('comm-call-videolayout', videoLayout);
      avatar.hidden = videoLayout;
      avatar.textContent = (call.partner ?? '?').slice(0, 1).toUpperCase();
      name.textContent = call.partner ?? '';
      line.textContent = call.line;
      remoteVideo.hidden = !(call.video && call.state !== 'incoming' && call.state !== 'calling');
      localVideo.hidden = !(call.video && call.state !== 'incoming' && !call.camOff);
      const key = JSON.stringify([call.state, call.muted, call.camOff, call.loud, call.video, call.inApp, t.hangup]);
      if (key === buttonsShown) return;
      buttonsShown = key;
      if (call.state === 'ended') {
        clear(buttons);
      } else if (call.state === 'incoming') {
        clear(buttons, button(t.decline, 'comm-call-decline', actions.decline),
          button(t.accept, 'comm-call-accept', actions.accept));
      } else {
        clear(buttons,
          button(call.muted ? t.unmute : t.mute, 'comm-call-mute', actions.mute, call.muted),
          call.inApp && button(t.speaker, 'comm-call-speaker', actions.speaker, call.loud),
          call.video && button(call.camOff ? t.camOn : t.camOff, 'comm-call-camera', actions.camera),
          call.video && button(t.flip, 'comm-call-flip', actions.flip),
          button(t.hangup, 'comm-call-hangup', actions.hangup));
      }
    },
  };
}

// The microphone button: listens once per press (final results only) and hands the text on.
// Without a recogniser in the browser the button stays, disabled, with a title that says why.
import { unlockSound } from './live-feedback.js';

export function createVoiceButton(button, { texts, onText }) {
  const Recognition = window.SpeechRecognition ?? window.webkitSpeechRecognition;
  let unlocked = false;
  let listening = null;

  if (!Recognition) {
    button.disabled = true;
    button.dataset.unsupported = '1';
  }

  function stop() {
    listening?.stop();
  }

  button.addEventListener('click', () => {
    if (!unlocked) {
      unlocked = true;
      unlockSound();
    }
    if (listening) {
      stop();
      return;
    }
    if (!Recognition) return;
    const rec = new Recognition();
    rec.lang = texts().speechLang;
    rec.interimResults = false;
    rec.maxAlternatives = 1;
    rec.onresult = (e) => {
      const result = e.results[e.results.length - 1];
      if (result?.isFinal) onText(result[0]?.transcript ?? '');
    };
    rec.onerror = (e) => console.warn('speech recognition:', e.error);
    rec.onend = () => {
      listening = null;
      button.classList.remove('is-listening');
    };
    try {
      rec.start();
      listening = rec;
      button.classList.add('is-listening');
    } catch (err) {
      console.warn('speech recognition did not start', err);
    }
  });

  return {
    // The title follows the page's language (the unsupported note has one wording).
    setTitle(texts) {
      button.title = Recognition ? texts.voiceTitle : texts.voiceUnsupported;
    },
  };
}

// Web Push alerts of the chat panel: the service worker, the browser's permission and the
// subscription the server sends notifications to. The panel draws from `state()`.
import { BASE } from './base.js';
import { base64UrlBytes } from './comm-format.js';
import { alertsTurnedOff, setAlertsTurnedOff } from './comm-device.js';

export const pushSupported = () =>
  'serviceWorker' in navigator && 'PushManager' in window && 'Notification' in window;

const permission = () => ('Notification' in window ? Notification.permission : 'denied');

// ctx: { request(type, fields), deviceId, hasName(), confirmOff(), changed() }
export function createAlerts(ctx) {
  let on = false;
  let busy = false;
  let waitingForGesture = false;

  const register = async () => {
    await navigator.serviceWorker.register(`${BASE}/sw.js`);
    return navigator.serviceWorker.ready;
  };

  async function subscribe(registration) {
    let sub = await registration.pushManager.getSubscription();
    if (!sub) {
      const { key } = await ctx.request('commGetVapidKey', {});
      sub = await registration.pushManager.subscribe({
        userVisibleOnly: true,
        applicationServerKey: base64UrlBytes(String(key)),
      });
    }
    const { endpoint, keys } = sub.toJSON();
    await ctx.request('commPushSubscribe', { deviceId: ctx.deviceId, endpoint, keys });
    on = true;
  }

  async function turnOn() {
    setAlertsTurnedOff(false);
    const registration = await register();
    const answer = permission() === 'granted' ? 'granted' : await Notification.requestPermission();
    if (answer === 'granted') await subscribe(registration);
  }

  async function turnOff(registration) {
    await ctx.request('commPushUnsubscribe', { deviceId: ctx.deviceId }).catch(() => {});
    const sub = await registration.pushManager.getSubscription();
    await sub?.unsubscribe();
    setAlertsTurnedOff(true);
    on = false;
  }

  // One change at a time; a tap on the toggle while one runs does nothing.
  async function toggle(wantOn = !on) {
    if (busy || !pushSupported()) return;
    busy = true;
    try {
      if (!wantOn && on) {
        if (!ctx.confirmOff()) return;
        await turnOff(await register());
      } else if (wantOn && !on) {
        await turnOn();
      }
    } catch (err) {
      console.warn('alerts:', err?.message ?? err);
    } finally {
      busy = false;
      ctx.changed();
    }
  }

  const wanted = () => pushSupported() && !on && ctx.hasName() && !alertsTurnedOff() && permission() !== 'denied';

  // Alerts come on by themselves for a person who never turned them off: at once when the browser
  // already allows them, else at the next tap or key (the browser asks only after a gesture).
  function automatic() {
    if (!wanted()) return;
    if (permission() === 'granted') {
      toggle(true);
      return;
    }
    if (waitingForGesture) return;
    waitingForGesture = true;
    const once = () => {
      window.removeEventListener('pointerdown', once, true);
      window.removeEventListener('keydown', once, true);
      waitingForGesture = false;
      if (wanted() && permission() === 'default') toggle(true);
    };
    window.addEventListener('pointerdown', once, true);
    window.addEventListener('keydown', once, true);
  }

  // At start: a subscription that exists counts as on and is sent again (the server may have lost it).
  async function readState() {
    if (!pushSupported()) return;
    try {
      const registration = await register();
      const sub = await registration.pushManager.getSubscription();
      if (sub) {
        const { endpoint, keys } = sub.toJSON();
        on = true;
        await ctx.request('commPushSubscribe', { deviceId: ctx.deviceId, endpoint, keys }).catch(() => {});
      }
    } catch (err) {
      console.warn('alerts:', err?.message ?? err);
    }
    ctx.changed();
    automatic();
  }

  return {
    readState,
    automatic,
    toggle,
    // The tap on "Start" is the user's gesture the browser's question needs.
    afterClaim() {
      if (pushSupported() && !on && permission() !== 'denied') {
        setAlertsTurnedOff(false);
        toggle(true);
      }
    },
    state: () => ({ supported: pushSupported(), on, blocked: permission() === 'denied' }),
  };
}

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { describeTrigger, describeAction, stepCountText } from '../../../public/admin/automation-describe.js';

const shownName = (id) => ({ hue: 'Hue bridge' })[id] ?? id;

test('trigger descriptions', () => {
  const rows = [
    [undefined, 'manual only'],
    [null, 'manual only'],
    [{ type: 'event', instanceId: 'hue', eventId: 'pressed' }, 'on Hue bridge → pressed'],
    [{ type: 'time', time: '18:00', mode: 'fixed', offsetMin: 5, days: [0, 6] }, 'at 18:00 (Sun,Sat)'],
    [{ type: 'time', time: '07:05', mode: 'fixed', days: [0, 1, 2, 3, 4, 5, 6] }, 'at 07:05'],
    [{ type: 'time', time: '07:05' }, 'at 07:05'],
    [{ type: 'time', time: '18:00', mode: 'sunset', offsetMin: -15, days: [0, 1, 2, 3, 4, 5, 6] }, 'at sunset -15min'],
    [{ type: 'time', mode: 'sunrise', offsetMin: 30 }, 'at sunrise +30min'],
    [{ type: 'time', mode: 'sunrise', offsetMin: 0 }, 'at sunrise'],
    [{ type: 'time', mode: 'sunrise', offsetMin: '1.9' }, 'at sunrise +1min'],
    [{ type: 'time', mode: 'Sunrise', offsetMin: 'x' }, 'at sunset'],
    [{ type: 'time', time: '09:00', days: [] }, 'at 09:00 ()'],
    [{ type: 'time', time: '09:00', days: ['1', 2] }, 'at 09:00 (Tue)'],
  ];
  for (const [trigger, text] of rows) assert.equal(describeTrigger(trigger, shownName), text, JSON.stringify(trigger));
});

test('action descriptions and step counts', () => {
  assert.equal(describeAction({ kind: 'macro', macroId: 'm1' }, shownName), 'run macro');
  assert.equal(describeAction({ kind: 'action', instanceId: 'hue', actionId: 'turnOn' }, shownName), 'Hue bridge → turnOn');
  assert.equal(describeAction(undefined, shownName), ' → ');
  assert.deepEqual([[1], [1, 2], [], 'x'].map(stepCountText), ['1 step', '2 steps', '0 steps', '0 steps']);
});

// The site's location, which sunrise and sunset triggers are computed for.
import { getSettings, saveSettings } from '../api.js';
import { h, labelled } from './dom.js';
import { recordText } from './record-text.js';
import { reportError } from './tab-support.js';

export function locationCard() {
  const latitude = h('input', { type: 'number', step: 'any', placeholder: 'e.g. 49.28' });
  const longitude = h('input', { type: 'number', step: 'any', placeholder: 'e.g. -123.12' });
  // The server reads the texts as numbers and leaves an empty one out.
  const save = async () => reportError(await saveSettings({ latitude: latitude.value, longitude: longitude.value }));
  const element = h('div', { className: 'card location-card' },
    h('h3', {}, 'Location'),
    h('p', { className: 'hint' }, 'Only needed for sunrise/sunset triggers above.'),
    h('div', { className: 'row' }, labelled('Latitude', latitude), labelled('Longitude', longitude)),
    h('button', { type: 'button', className: 'primary', onclick: save }, 'Save location'));
  const load = async () => {
    const settings = await getSettings();
    if (!settings || typeof settings !== 'object' || Array.isArray(settings)) return;
    for (const [input, key] of [[latitude, 'latitude'], [longitude, 'longitude']]) {
      const v = settings[key];
      input.value = typeof v === 'number' ? recordText(v) : '';
    }
  };
  return { element, load };
}

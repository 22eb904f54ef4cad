// The site's location, which sunrise and sunset triggers are computed for.
import { getSettings, saveSettings } from '../api.js';
import { alertIfError, el } from './dom.js';
import { card } from './cards.js';
import { labelled } from './pickers.js';
import { recordText } from './record-text.js';

export function locationCard() {
  const latitude = el('input', { type: 'number', step: 'any', placeholder: 'e.g. 49.28' });
  const longitude = el('input', { type: 'number', step: 'any', placeholder: 'e.g. -123.12' });
  // The server reads the texts as numbers and leaves an empty one out.
  const save = async () => alertIfError(await saveSettings({ latitude: latitude.value, longitude: longitude.value }));
  const element = card('Location', { collapsed: true, className: 'location-card' },
    el('p', { class: 'note' }, 'Only needed for sunrise/sunset triggers above.'),
    el('div', { class: 'form-row' }, labelled('Latitude', latitude), labelled('Longitude', longitude)),
    el('button', { type: 'button', onclick: save }, 'Save location'));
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

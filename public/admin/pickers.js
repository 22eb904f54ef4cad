// Form pieces the automation, macro and dashboard editors share: choice lists and labelled fields.
import { el } from './dom.js';

// A <select> with a leading empty choice (none when emptyLabel is null); options are [value, label]
// pairs. A chosen value that is no longer offered (an instance removed since the record was saved)
// stays visible by its raw value, so opening a record never changes it silently.
export function picker(emptyLabel, options, chosen = '') {
  const select = el('select');
  if (emptyLabel !== null) select.append(el('option', { value: '' }, emptyLabel));
  for (const [value, label] of options) select.append(el('option', { value }, label));
  if (chosen && !options.some(([value]) => value === chosen)) select.append(el('option', { value: chosen }, chosen));
  select.value = chosen;
  return select;
}

export function refill(select, emptyLabel, options, chosen = '') {
  select.replaceChildren(...picker(emptyLabel, options, chosen).children);
  select.value = chosen;
}

export function labelled(text, field) {
  return el('label', { class: 'field' }, el('span', {}, text), field);
}

// Form pieces the automation, macro and dashboard editors share: choice lists and labelled fields.
import { el } from './dom.js';

// A <select> with a leading empty choice (none when emptyLabel is null); options are [value, label]
// pairs. A chosen value that is no longer offered (an instance removed since the record was saved)
// stays visible by its raw value, so opening a record never changes it silently.
// A narrow picker cuts the choice it shows; its title holds the whole text.
const titled = new WeakSet();
function titleFollowsChoice(select) {
  const show = () => { select.title = select.selectedOptions[0]?.textContent ?? ''; };
  if (!titled.has(select)) {
    titled.add(select);
    select.addEventListener('change', show);
  }
  show();
}

export function picker(emptyLabel, options, chosen = '') {
  const select = el('select');
  if (emptyLabel !== null) select.append(el('option', { value: '' }, emptyLabel));
  for (const [value, label] of options) select.append(el('option', { value }, label));
  if (chosen && !options.some(([value]) => value === chosen)) select.append(el('option', { value: chosen }, chosen));
  select.value = chosen;
  titleFollowsChoice(select);
  return select;
}

export function refill(select, emptyLabel, options, chosen = '') {
  select.replaceChildren(...picker(emptyLabel, options, chosen).children);
  select.value = chosen;
  titleFollowsChoice(select);
}

export function labelled(text, field) {
  return el('label', { class: 'field' }, el('span', {}, text), field);
}

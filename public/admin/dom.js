// Small element builders for the admin tabs. Every text goes in as a text node or a property,
// never as markup, so names and labels from stored data can hold anything.

// h('button', {className: 'ghost', onclick}, 'Save'): props are element properties, except
// "dataset" and "style" (objects merged in); children are nodes or texts (null is skipped).
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined) continue;
    if (key === 'dataset' || key === 'style') Object.assign(el[key], value);
    else el[key] = value;
  }
  fill(el, ...children);
  return el;
}

// Replaces an element's children; nested lists are flattened and null, undefined and false skipped.
export function fill(el, ...children) {
  const nodes = children.flat(Infinity).filter((c) => c !== null && c !== undefined && c !== false);
  el.replaceChildren(...nodes.map((c) => (c instanceof Node ? c : String(c))));
  return el;
}

// A <select> with a leading empty choice; options are [value, label] pairs. A chosen value that
// is no longer offered (an instance removed since the record was saved) stays visible by its raw
// value, so opening a record never changes it silently.
export function picker(emptyLabel, options, chosen = '') {
  const select = h('select');
  if (emptyLabel !== null) select.append(h('option', { value: '' }, emptyLabel));
  for (const [value, label] of options) select.append(h('option', { value }, label));
  if (chosen && !options.some(([value]) => value === chosen)) select.append(h('option', { value: chosen }, chosen));
  select.value = chosen;
  return select;
}

export function refill(select, emptyLabel, options, chosen = '') {
  select.replaceChildren(...picker(emptyLabel, options, chosen).children);
  select.value = chosen;
}

export function labelled(text, field) {
  return h('label', { className: 'field' }, h('span', {}, text), field);
}

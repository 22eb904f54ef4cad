// Element building for the admin page. Every string child becomes a text node, never markup, so a
// name, label, state value or error text from a device or a store is shown exactly as it is.

// Set as properties (they are live state of form controls); everything else is an attribute.
const PROPERTIES = new Set(['value', 'checked', 'disabled', 'hidden', 'title', 'placeholder', 'type', 'name',
  'required', 'min', 'max', 'step', 'maxLength', 'autocomplete', 'inputMode', 'selected', 'multiple', 'accept']);

export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value == null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (PROPERTIES.has(key)) node[key] = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  append(node, children);
  return node;
}

export function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child == null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function clear(node, ...children) {
  node.replaceChildren();
  return append(node, children);
}

export function option(value, label, selected) {
  return el('option', { value, selected: Boolean(selected) }, label);
}

// Shows a server's {"error": ...} answer in an alert; true when there was one.
export function alertIfError(answer) {
  if (answer && typeof answer === 'object' && typeof answer.error === 'string') {
    alert(answer.error);
    return true;
  }
  return false;
}

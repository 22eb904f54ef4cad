// The Layout tab's editor of the selected widget: the fields of its type, "Locked", stacking order
// and removal. Each change goes through tab.change (undo snapshot, save, redraw).
import { bindingSlot } from '../roles.js';
import { el, clear } from './dom.js';
import { labelled, picker } from './pickers.js';
import { recordText } from './record-text.js';
import { widgetIcon, widgetName } from './layout-names.js';
import { backZ, frontZ, isAllowedLinkUrl, LINK_URL_REFUSED, notSavedReason } from '../layout-model.js';

const textOr = (value, fallback) => (typeof value === 'string' ? value : fallback);

export function createWidgetEditor(tab) {
  const node = el('section', { class: 'card lt-editor', hidden: true });

  // A text field stored on "change" (when the user leaves it), one undo step per edit.
  function textField(label, widget, key, fallback, { check } = {}) {
    const input = el('input', { value: textOr(widget[key], fallback), dataset: { key } });
    const message = check ? el('p', { class: 'warn lt-refused', hidden: true }) : null;
    input.addEventListener('change', () => {
      if (check && !check(input.value)) {
        message.textContent = LINK_URL_REFUSED;
        message.hidden = false;
        input.value = textOr(widget[key], fallback);
        return;
      }
      tab.change(() => { widget[key] = input.value; });
    });
    return [labelled(label, input), message];
  }

  function checkbox(label, checked, onChange, key) {
    const box = el('input', { type: 'checkbox', checked, dataset: { key } });
    box.addEventListener('change', () => onChange(box.checked));
    return el('label', { class: 'check lt-check' }, box, label);
  }

  function selectField(label, options, chosen, onChange, key) {
    const select = picker(null, options, chosen);
    select.dataset.key = key;
    select.addEventListener('change', () => onChange(select.value));
    return labelled(label, select);
  }

  function typeFields(widget) {
    const lookup = tab.lookup();
    switch (widget.type) {
      case 'pageLink': {
        const others = tab.pages().filter((p) => p.id !== tab.currentId).map((p) => [p.id, recordText(p.name)]);
        return [
          textField('Label', widget, 'label', 'Link'),
          selectField('Target page', others, textOr(widget.targetPageId, ''), (v) => tab.change(() => { widget.targetPageId = v; }), 'targetPageId'),
        ];
      }
      case 'appUrl':
        return [
          textField('Label', widget, 'label', 'Link'),
          textField('URL', widget, 'url', '', { check: isAllowedLinkUrl }),
          checkbox('Open in new tab', widget.openInNewTab === true, (v) => tab.change(() => { widget.openInNewTab = v; }), 'openInNewTab'),
        ];
      case 'webObject':
        return [
          textField('Label (shown in the widget list only)', widget, 'label', 'Web Object'),
          textField('URL', widget, 'url', '', { check: isAllowedLinkUrl }),
          el('p', { class: 'note' }, 'The page is embedded live: it only works where the site allows being shown in a frame.'),
        ];
      case 'label':
        return textField('Text', widget, 'text', '');
      case 'varDisplay': {
        const instances = tab.page.order.map((id) => [id, tab.page.shownName(id)]);
        const manifest = tab.page.instances.get(widget.instanceId)?.manifest;
        const states = (Array.isArray(manifest?.states) ? manifest.states : [])
          .filter((s) => typeof s?.id === 'string').map((s) => [s.id, typeof s.label === 'string' && s.label ? s.label : s.id]);
        const suffix = el('input', { value: textOr(widget.stateSuffix, ''), dataset: { key: 'stateSuffix' } });
        suffix.addEventListener('change', () => tab.change(() => {
          if (suffix.value) widget.stateSuffix = suffix.value;
          else delete widget.stateSuffix;
        }));
        return [
          textField('Label', widget, 'label', 'Value'),
          selectField('Instance', instances, textOr(widget.instanceId, ''), (v) => tab.change(() => { widget.instanceId = v; widget.stateId = ''; }), 'instanceId'),
          el('label', { class: 'field' }, el('span', {}, 'State'), (() => {
            const select = picker('—', states, textOr(widget.stateId, ''));
            select.dataset.key = 'stateId';
            select.addEventListener('change', () => tab.change(() => { widget.stateId = select.value; }));
            return select;
          })()),
          labelled('Suffix (optional)', suffix),
        ];
      }
      case 'slot': {
        const slot = bindingSlot(tab.doc, { cat: widget.cat, id: widget.slotId });
        return [
          el('p', { class: 'note' }, 'Function and state of this slot are edited on the Dashboard tab.'),
          slot?.levelFn ? checkbox('Show level control', widget.showLevel !== false, (v) => tab.change(() => { widget.showLevel = v; }), 'showLevel') : null,
        ];
      }
      case 'camera':
        return lookup.cameras.some((c) => c?.id === widget.cameraId) ? [] : el('p', { class: 'warn' }, '⚠ This camera no longer exists.');
      case 'macro':
        return lookup.macros.some((m) => m?.id === widget.macroId) ? [] : el('p', { class: 'warn' }, '⚠ This macro no longer exists.');
      default:
        return [];
    }
  }

  function draw() {
    const widget = tab.selected();
    node.hidden = !widget;
    if (!widget) {
      clear(node);
      return;
    }
    const name = widgetName(widget, tab.lookup());
    const widgets = () => tab.current().widgets;
    const remove = () => {
      if (!confirm(`Remove "${name}" from this page?`)) return;
      tab.change(() => {
        const page = tab.current();
        page.widgets = page.widgets.filter((w) => w !== widget);
        tab.selectedId = null;
      });
    };
    const unsaved = notSavedReason(widget);
    clear(node,
      el('div', { class: 'card-head' }, el('h2', {}, `${widgetIcon(widget, tab.doc)} ${name}`)),
      unsaved ? el('p', { class: 'warn lt-unsaved' }, unsaved) : null,
      el('div', { class: 'form-grid lt-fields' }, typeFields(widget),
        checkbox('Locked', widget.locked === true, (v) => tab.change(() => { widget.locked = v; }), 'locked')),
      el('div', { class: 'form-row lt-editor-buttons' },
        el('button', { type: 'button', class: 'secondary', onclick: () => tab.change(() => { widget.z = frontZ(widgets()); }) }, 'Bring to front'),
        el('button', { type: 'button', class: 'secondary', onclick: () => tab.change(() => { widget.z = backZ(widgets()); }) }, 'Send to back'),
        el('button', { type: 'button', class: 'danger', onclick: remove }, 'Remove from page')));
  }

  return { node, draw };
}

// A slot's own on and off pictures, uploaded to the images folder and shown instead of the
// category glyph on the live and layout pages.
import { uploadImage } from '../api.js';
import { vornUrl } from '../base.js';
import { h } from './dom.js';
import { setSlotField } from './slot-edit.js';
import { reportError } from './tab-support.js';

async function fileBase64(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = '';
  const CHUNK = 0x8000; // keeps the argument list of fromCharCode small
  for (let i = 0; i < bytes.length; i += CHUNK) binary += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  return btoa(binary);
}

function imagePicker(ctx, slot, key, title) {
  const preview = h('img', { className: 'slot-icon-preview', alt: '', width: 36, height: 36 });
  const showPreview = () => {
    const url = typeof slot[key] === 'string' ? slot[key] : '';
    preview.hidden = !url;
    if (url) preview.src = vornUrl(url);
    else preview.removeAttribute('src');
  };
  const input = h('input', { type: 'file', accept: 'image/*' });
  input.dataset.image = key;
  input.addEventListener('change', async () => {
    const file = input.files?.[0];
    if (!file) return;
    const answer = await uploadImage(file.name, await fileBase64(file));
    input.value = '';
    if (reportError(answer) || typeof answer?.url !== 'string') return;
    setSlotField(slot, key, answer.url);
    showPreview();
    ctx.save();
  });
  showPreview();
  return { element: h('div', { className: 'slot-icon' }, h('span', {}, title), preview, input), showPreview };
}

export function slotIconEditor(ctx, slot) {
  const on = imagePicker(ctx, slot, 'imageOn', 'On image');
  const off = imagePicker(ctx, slot, 'imageOff', 'Off image');
  const clear = () => {
    setSlotField(slot, 'imageOn', undefined);
    setSlotField(slot, 'imageOff', undefined);
    on.showPreview();
    off.showPreview();
    ctx.save();
  };
  return h('div', { className: 'slot-icons' },
    h('h5', {}, 'Custom icon (optional - shown instead of the default icon on Live/Layout)'),
    h('div', { className: 'row' }, on.element, off.element,
      h('button', { type: 'button', className: 'ghost', onclick: clear }, 'Clear custom icons')));
}

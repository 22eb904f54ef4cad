// A slot's own on and off pictures, uploaded to the images folder and shown instead of the
// category glyph on the live and layout pages.
import { uploadImage } from '../api.js';
import { vornUrl } from '../base.js';
import { alertIfError, el } from './dom.js';
import { setSlotField } from './slot-edit.js';

async function fileBase64(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = '';
  const CHUNK = 0x8000; // keeps the argument list of fromCharCode small
  for (let i = 0; i < bytes.length; i += CHUNK) binary += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  return btoa(binary);
}

function imagePicker(ctx, slot, key, title) {
  const preview = el('img', { class: 'slot-icon-preview', alt: '', width: 36, height: 36 });
  const showPreview = () => {
    const url = typeof slot[key] === 'string' ? slot[key] : '';
    preview.hidden = !url;
    if (url) preview.src = vornUrl(url);
    else preview.removeAttribute('src');
  };
  const input = el('input', { type: 'file', accept: 'image/*' });
  input.dataset.image = key;
  input.addEventListener('change', async () => {
    const file = input.files?.[0];
    if (!file) return;
    const answer = await uploadImage(file.name, await fileBase64(file));
    input.value = '';
    if (alertIfError(answer) || typeof answer?.url !== 'string') return;
    setSlotField(slot, key, answer.url);
    showPreview();
    ctx.save();
  });
  showPreview();
  return { element: el('div', { class: 'slot-icon' }, el('span', {}, title), preview, input), showPreview };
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
  return el('div', { class: 'slot-icons' },
    el('div', { class: 'sub-label' }, 'Custom icon (optional - shown instead of the default icon on Live/Layout)'),
    el('div', { class: 'form-row' }, on.element, off.element,
      el('button', { type: 'button', class: 'secondary', onclick: clear }, 'Clear custom icons')));
}

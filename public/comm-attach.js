// Attachments: a big photo is made smaller in the page before it travels, then the bytes go to
// the server, which answers the id a chat message refers to.
import { BASE } from './base.js';
import { shouldShrink, shrunkSize, jpgName, SHRINK_QUALITY, MAX_FILE_BYTES } from './comm-format.js';

export class TooBig extends Error {}

// The picture scaled to at most 1600 pixels on its longer side, turned upright, as JPEG; the
// chosen file itself when that is not smaller (or the browser can't decode it).
export async function shrinkPicture(file) {
  if (!shouldShrink(file)) return file;
  try {
    const bitmap = await createImageBitmap(file, { imageOrientation: 'from-image' });
    const { width, height } = shrunkSize(bitmap.width, bitmap.height);
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    canvas.getContext('2d').drawImage(bitmap, 0, 0, width, height);
    bitmap.close();
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', SHRINK_QUALITY));
    if (!blob || blob.size >= file.size) return file;
    return new File([blob], jpgName(file.name), { type: 'image/jpeg' });
  } catch {
    return file;
  }
}

// Resolves with the attachment's id; rejects TooBig before any upload, or any other failure.
export async function uploadAttachment(chosen) {
  const file = await shrinkPicture(chosen);
  if (file.size > MAX_FILE_BYTES) throw new TooBig();
  const res = await fetch(`${BASE}/api/comm-file?name=${encodeURIComponent(file.name || 'file')}`, {
    method: 'POST',
    headers: { 'Content-Type': file.type || 'application/octet-stream' },
    body: file,
    credentials: 'same-origin',
  });
  const answer = await res.json().catch(() => null);
  if (!res.ok || !answer || answer.ok !== true || typeof answer.id !== 'string') throw new Error('upload failed');
  return answer.id;
}

export const attachmentUrl = (id) => `${BASE}/api/comm-file/${encodeURIComponent(id)}`;

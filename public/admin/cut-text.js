// Cutting a name or label to the length the server stores, the way it cuts: characters are counted,
// not UTF-16 units, and a blank the cut leaves at the end goes with it. A text that fits stays as typed.
export function cutText(text, limit) {
  const chars = [...String(text)];
  if (chars.length <= limit) return String(text);
  return chars.slice(0, limit).join('').replace(/\p{White_Space}+$/u, '');
}

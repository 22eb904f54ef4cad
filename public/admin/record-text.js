// Stored records are free JSON: a name may be a number, an array or missing. This is the one way the
// admin tabs turn such a value into the text they show (always inserted as text, never as markup).
export function recordText(value) {
  if (typeof value === 'string') return value;
  if (value === null || value === undefined) return '';
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  try {
    return JSON.stringify(value);
  } catch {
    return '';
  }
}

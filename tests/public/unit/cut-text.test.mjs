import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cutText } from '../../../public/admin/cut-text.js';

// Cut as the server cuts a stored name: by characters, and without the blank the cut leaves.
test('a cut counts characters and drops the blank it leaves at the end', () => {
  const rows = [
    ['Kitchen', 10, 'Kitchen'],
    ['Kitchen ', 8, 'Kitchen '],            // fits: kept as typed
    ['Kitchen lights', 8, 'Kitchen'],
    ['Kitchen \t\u00A0\u3000lights', 11, 'Kitchen'],
    ['Kitchen lights', 3, 'Kit'],
    ['           x', 5, ''],
    ['🌿🌿🌿 garden', 4, '🌿🌿🌿'],          // an emoji is one character, not two units
    ['客厅 吊灯', 3, '客厅'],
    [42, 1, '4'],
  ];
  for (const [text, limit, cut] of rows) assert.equal(cutText(text, limit), cut, `${text} at ${limit}`);
});

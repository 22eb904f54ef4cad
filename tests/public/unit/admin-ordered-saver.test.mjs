import { test } from 'node:test';
import assert from 'node:assert/strict';
import { orderedSaver } from '../../../public/admin/ordered-saver.js';

// A send whose answers the test gives out by hand.
function manualSend() {
  const sent = [];
  const answers = [];
  const send = (doc) => {
    sent.push(doc);
    return new Promise((resolve, reject) => answers.push({ resolve, reject }));
  };
  const answer = async (fail) => {
    const next = answers.shift();
    if (fail) next.reject(new Error('offline'));
    else next.resolve();
    for (let i = 0; i < 5; i++) await Promise.resolve(); // let the saver's chain run
  };
  return { send, sent, answer };
}

test('one save at a time; saves made meanwhile fold into the newest', async () => {
  const { send, sent, answer } = manualSend();
  const saver = orderedSaver(send);
  let done = false;
  saver.save('a');
  saver.saved().then(() => { done = true; });
  saver.save('b');
  saver.save('c');
  await Promise.resolve();
  assert.deepEqual(sent, ['a']);
  await answer();
  assert.deepEqual(sent, ['a', 'c']);
  assert.equal(done, false, 'the newest document is still on its way');
  await answer(true); // a failed save still lets the next ones go
  assert.equal(done, true);
  saver.save('d');
  await Promise.resolve();
  assert.deepEqual(sent, ['a', 'c', 'd']);
});

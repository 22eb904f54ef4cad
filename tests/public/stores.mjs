// Reading the server's JSON stores from a browser test, and waiting until one holds what a page
// saved. The page saves without waiting for the answer, so the test waits for the file instead.
import { readFileSync } from 'node:fs';
import path from 'node:path';

const UNTIL_LIMIT_MS = 15000;
const POLL_MS = 20;

// The parsed store, or nothing while it is missing or caught mid-write.
export function readStore(server, name) {
  try {
    return JSON.parse(readFileSync(path.join(server.dir, name), 'utf8'));
  } catch {
    return undefined;
  }
}

// Resolves with the first truthy value of check(); fails after the limit, naming what it waited for.
export async function until(what, check) {
  const limit = Date.now() + UNTIL_LIMIT_MS;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > limit) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => { setTimeout(resolve, POLL_MS); });
  }
}

// Waits until the store passes the check; gives its content.
export function savedStore(server, name, check) {
  return until(`${name} to be saved`, () => {
    const doc = readStore(server, name);
    return doc !== undefined && check(doc) ? doc : undefined;
  });
}

// What the automation, macro and dashboard tabs share: the instance catalogue read from the page's
// caches and the way a server refusal is shown.
import { makeCatalog } from './catalog.js';

export function catalogOf(page) {
  return makeCatalog(page.instanceIds(), (id) => page.manifestOf(id), (id) => page.shownName(id));
}

// Shows the server's "error" text; gives true when there was one.
export function reportError(answer) {
  if (answer && typeof answer === 'object' && !Array.isArray(answer) && 'error' in answer) {
    alert(String(answer.error));
    return true;
  }
  return false;
}

// Record ids are compared as the server compares them: same kind, same value.
export function sameId(a, b) {
  return typeof a === typeof b && JSON.stringify(a) === JSON.stringify(b);
}

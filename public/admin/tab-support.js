// What the automation, macro and dashboard tabs share: the instance catalogue read from the page's
// caches, and record ids compared the way the server compares them.
import { makeCatalog } from './catalog.js';

export function catalogOf(page) {
  return makeCatalog([...page.order], (id) => page.instances.get(id)?.manifest ?? undefined, (id) => page.shownName(id));
}

// Same kind, same value: the number 7 is not the text "7".
export function sameId(a, b) {
  return typeof a === typeof b && JSON.stringify(a) === JSON.stringify(b);
}

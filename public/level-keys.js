// The key each level action takes its number under, read from the instance's manifest once and
// kept while the instance keeps its driver (an instance removed and added again under the same id
// with another driver is read again). A manifest that can't be read is asked for again next time.
import { findAction, levelParamKey } from './roles.js';

const isObject = (v) => v != null && typeof v === 'object' && !Array.isArray(v);

// getManifest(instanceId) resolves with the manifest or an {"error"} answer.
export function createLevelKeys(getManifest) {
  const known = new Map(); // instance id -> { driver (once read), manifest: Promise<object | null> }

  function manifestOf(instanceId) {
    const cached = known.get(instanceId);
    if (cached) return cached.manifest;
    const entry = { driver: undefined, manifest: null };
    entry.manifest = Promise.resolve()
      .then(() => getManifest(instanceId))
      .then((answer) => (isObject(answer) && !('error' in answer) ? answer : null), () => null)
      .then((manifest) => {
        if (manifest) entry.driver = manifest.id;
        else if (known.get(instanceId) === entry) known.delete(instanceId);
        return manifest;
      });
    known.set(instanceId, entry);
    return entry.manifest;
  }

  return {
    // The rows of the instances list: an instance that is gone, or whose driver changed, is read again.
    track(rows) {
      const drivers = new Map();
      for (const row of Array.isArray(rows) ? rows : []) {
        if (isObject(row) && typeof row.id === 'string') drivers.set(row.id, row.driver);
      }
      for (const [id, entry] of known) {
        if (!drivers.has(id) || (entry.driver !== undefined && entry.driver !== drivers.get(id))) known.delete(id);
      }
    },
    // Never rejects: without a manifest the key is the most common one.
    async keyFor(instanceId, actionId) {
      return levelParamKey(findAction(await manifestOf(instanceId), actionId));
    },
  };
}

// What the automation and dashboard forms need to know about the instances, read from the page's
// shared caches: the ids in the server's order, each one's manifest and shown name.

function listOf(value) {
  return Array.isArray(value) ? value.filter((x) => x && typeof x === 'object') : [];
}

export function makeCatalog(ids, manifestOf, shownName) {
  const catalog = {
    ids,
    manifestOf,
    shownName,
    instanceOptions: () => ids.map((id) => [id, `${shownName(id)} (${id})`]),
    actions: (id) => listOf(manifestOf(id)?.actions),
    events: (id) => listOf(manifestOf(id)?.events),
    states: (id) => listOf(manifestOf(id)?.states),
    action: (id, actionId) => catalog.actions(id).find((a) => a.id === actionId),
  };
  return catalog;
}


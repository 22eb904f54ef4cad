// The Driver tab: the instances list, the Uploaded drivers and Add instance cards on the left;
// on the right the State, Actions, Events and Config views of one instance or all of them.
import { el, clear, option, alertIfError } from './dom.js';
import { card } from './cards.js';
import { renderState, renderActions, renderEvents, eventsFollowing } from './driver-views.js';
import { renderConfig } from './driver-config.js';
import { mountAddInstance } from './driver-add.js';
import { mountUploadedDrivers } from './driver-uploads.js';

const VIEWS = ['State', 'Actions', 'Events', 'Config'];

export function mount(panel, page) {
  const { api, roles } = page;
  let view = 'State';
  let filter = '';  // '' for all instances

  const listBody = el('div');
  const running = card('Running instances', {}, listBody);
  const addCard = mountAddInstance(page);
  const uploadsCard = mountUploadedDrivers(page, () => addCard.reload());

  const filterSelect = el('select', { onchange: () => { filter = filterSelect.value; renderView(); } });
  const viewButtons = VIEWS.map((name) => el('button', {
    type: 'button', dataset: { view: name },
    onclick: () => { view = name; renderView(); },
  }, name));
  const viewBody = el('div', { class: 'view-body' });
  const views = el('section', { class: 'card' }, el('div', { class: 'subtabs' }, viewButtons, filterSelect), viewBody);

  panel.append(el('div', { class: 'columns' }, el('div', {}, running, uploadsCard, addCard.node), el('div', {}, views)));
  page.wireCards(panel);

  const shownIds = () => (filter ? page.order.filter((id) => id === filter) : page.order);

  async function afterChange() {
    await page.refresh().catch((err) => console.error('refresh failed', err));
    renderView();
  }

  async function startStop(id) {
    const inst = page.instances.get(id);
    try {
      const answer = inst?.running ? await api.stopInstance(id) : await api.startInstance(id);
      alertIfError(answer);
    } catch (err) {
      console.error('start/stop failed', err);
    }
    await afterChange();
  }

  async function remove(id) {
    if (!confirm(`Remove instance "${id}"?`)) return;
    try {
      alertIfError(await api.deleteInstance(id));
    } catch (err) {
      console.error('remove failed', err);
    }
    page.forget(id);
    await afterChange();
  }

  function instanceTile(id) {
    const inst = page.instances.get(id);
    const manifest = inst.manifest ?? {};
    const icon = manifest.icon || roles.categoryIcon(roles.effectiveCategories(manifest)[0]);
    return el('div', {
      class: `tile clickable ${inst.running ? 'running' : 'stopped'}`, dataset: { instance: id },
      onclick: (e) => {
        if (e.target.closest('button')) return;
        filter = id;
        renderView();
      },
    },
    el('div', { class: 'tile-title' }, el('span', {}, icon),
      el('span', { class: 'tile-name clamp2', title: page.shownName(id) }, page.shownName(id)),
      inst.running ? null : el('span', { class: 'stopped-mark' }, 'stopped')),
    el('div', { class: 'tile-sub' }, `${inst.driver ?? manifest.id ?? ''} · ${id}`),
    el('div', { class: 'tile-buttons' },
      el('button', { type: 'button', class: 'secondary', onclick: () => startStop(id) }, inst.running ? 'Stop' : 'Start'),
      el('button', { type: 'button', class: 'danger', onclick: () => remove(id) }, 'Remove')));
  }

  // The tiles are rebuilt only when what they show changes: a push landing between the press and
  // the release of a Stop or Remove button would otherwise swallow the click.
  let listShown = null;
  function renderList() {
    const ids = page.order.filter((id) => page.instances.has(id));
    const shown = JSON.stringify(ids.map((id) => {
      const inst = page.instances.get(id);
      return [id, inst.running, page.shownName(id), inst.driver, inst.manifest?.id, inst.manifest?.icon,
        inst.manifest?.category];
    }));
    if (shown === listShown) return;
    listShown = shown;
    if (!ids.length) clear(listBody, el('p', { class: 'muted' }, 'No driver instances yet.'));
    else clear(listBody, el('div', { class: 'tiles' }, ids.map(instanceTile)));
  }

  function renderFilter() {
    if (filter && !page.instances.has(filter)) filter = '';
    clear(filterSelect, option('', 'All instances', !filter),
      page.order.map((id) => option(id, `${page.shownName(id)} (${id})`, id === filter)));
  }

  // Config is built only here: on opening, on a change of instance or view, and after its own
  // actions; a refresh never rebuilds it, so an edit in progress survives live pushes.
  function renderView({ fromRefresh = false } = {}) {
    renderFilter();
    for (const b of viewButtons) b.classList.toggle('active', b.dataset.view === view);
    if (view === 'Config') {
      if (fromRefresh) return;
      renderConfig(viewBody, page, filter, { afterChange });
    } else if (view === 'State') renderState(viewBody, page, shownIds());
    else if (view === 'Actions') renderActions(viewBody, page, shownIds());
    else renderEvents(viewBody, page, filter);
  }

  page.onLog((line) => {
    if (view !== 'Events' || panel.hidden) return;
    if (filter && line.instanceId !== filter) return;
    const follow = eventsFollowing(viewBody);
    renderEvents(viewBody, page, filter, follow);
  });

  renderList();
  renderView();
  return {
    open() {
      renderList();
      renderView();
    },
    refreshed() {
      renderList();
      renderView({ fromRefresh: true });
    },
    reloadDrivers: () => addCard.reload(),
  };
}

// The Health tab: uptime and, per instance, whether it runs and its last error.
import { el, clear } from './dom.js';

export function uptimeText(ms) {
  const minutes = Math.floor(Number(ms) / 60000);
  if (!(minutes >= 1)) return 'orchestrator: just started';
  return `orchestrator: ${minutes} minute${minutes === 1 ? '' : 's'} uptime`;
}

export function mount(panel, page) {
  const body = el('div');
  panel.append(el('section', { class: 'card' },
    el('div', { class: 'card-head' }, el('h2', {}, 'Health'), el('span', { class: 'spacer' }),
      el('button', { type: 'button', class: 'secondary', onclick: () => render() }, 'Refresh')),
    body));

  async function render() {
    let answer;
    try {
      answer = await page.api.getHealth();
      if (answer?.error) throw new Error(answer.error);
    } catch (err) {
      clear(body, el('p', { class: 'bad-text' }, `Failed to load health: ${err.message}`));
      return;
    }
    const rows = Array.isArray(answer.health) ? answer.health : [];
    const tiles = rows.map((h) => el('div', { class: `tile ${h.running ? 'running' : 'stopped'}`, dataset: { instance: h.id } },
      el('div', { class: 'tile-title' }, el('span', {}, h.running ? '🟢' : '🔴'), el('span', {}, h.label ?? h.id)),
      el('div', { class: 'tile-sub' }, `${h.driverKey} · ${h.id}`),
      h.lastError ? el('div', { class: 'bad-text' }, String(h.lastError)) : null));
    clear(body, el('p', {}, uptimeText(answer.uptimeMs)),
      rows.length ? el('div', { class: 'tiles' }, tiles) : el('p', { class: 'muted' }, 'No driver instances yet.'));
  }

  return { open: render, refreshed: render };
}

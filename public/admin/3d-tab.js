// Stand-in until this tab is built: admin.js loads every tab from admin/<tab>-tab.js.
import { el } from './dom.js';

export function mount(panel) {
  panel.append(el('p', { class: 'coming-soon' }, 'This tab is not built yet.'));
}

// What every 3D drawing area carries around the viewer's canvas: the 4-pixel loading bar on top
// (driven by roles.js's createGlbProgressHandler) and the hint over an empty scene. The admin and
// live pages have different style sheets, so the few rules these need come with them.
const STYLE_ID = 'v3d-chrome-style';
const RULES = `
.v3d-wrap { position: relative; overflow: hidden; }
.v3d-wrap > canvas { display: block; }
.v3d-progress { position: absolute; top: 0; left: 0; right: 0; height: 4px; z-index: 2; overflow: hidden;
  background: rgba(127, 127, 127, 0.25); }
.v3d-progress-bar { height: 100%; width: 0%; background: #dcb15c; transition: width 0.15s linear; }
.v3d-progress-bar.indeterminate { width: 35% !important; animation: v3d-stripe 1.1s ease-in-out infinite; }
@keyframes v3d-stripe { from { transform: translateX(-100%); } to { transform: translateX(290%); } }
.v3d-hint { position: absolute; inset: 0; display: flex; align-items: center; justify-content: center;
  text-align: center; padding: 16px; pointer-events: none; opacity: 0.75; z-index: 1; }
.v3d-scene-row { display: flex; flex-wrap: wrap; gap: 6px; }
.v3d-scene { border-radius: 999px; padding: 4px 14px; border: 1px solid rgba(127, 127, 127, 0.4);
  background: transparent; color: inherit; cursor: pointer; }
.v3d-scene.active { background: #dcb15c; border-color: #dcb15c; color: #1c1400; }
`;

function addStyleOnce() {
  if (document.getElementById(STYLE_ID)) return;
  const style = document.createElement('style');
  style.id = STYLE_ID;
  style.textContent = RULES;
  document.head.append(style);
}

// Puts the loading bar (hidden until a load starts) on top of a drawing area that has an id; answers
// the ids createGlbProgressHandler takes.
export function addProgressBar(wrap) {
  addStyleOnce();
  wrap.classList.add('v3d-wrap');
  const trackId = `${wrap.id}-progress`;
  const barId = `${wrap.id}-progress-bar`;
  if (!wrap.querySelector(':scope > .v3d-progress')) {
    const track = document.createElement('div');
    track.id = trackId;
    track.className = 'v3d-progress';
    track.style.display = 'none';
    const bar = document.createElement('div');
    bar.id = barId;
    bar.className = 'v3d-progress-bar';
    track.append(bar);
    wrap.append(track);
  }
  return { trackId, barId };
}

// The admin's drawing area: a wrap with the given id, its loading bar and the hint; the viewer adds
// its canvas to the wrap.
export function drawingArea(wrapId) {
  const wrap = document.createElement('div');
  wrap.id = wrapId;
  const hint = document.createElement('div');
  hint.className = 'v3d-hint';
  hint.hidden = true;
  wrap.append(hint);
  return { wrap, hint, ...addProgressBar(wrap) };
}

// Shows the text over the drawing area; an empty text hides it.
export function setHint(hint, text) {
  hint.textContent = text;
  hint.hidden = !text;
  hint.style.display = text ? '' : 'none';
}

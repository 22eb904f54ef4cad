// The 3D viewer: a glTF model of the home in a canvas, orbit controls, picking, and meshes that
// glow, pulse, swing, slide or roll up as their devices change. It knows nothing of instances or
// bindings: the host page answers through the callbacks it passes in.
//
// three.js comes through the page's import map ("three", "three/addons/"), loaded on the first init.
import * as targets from './viewer3d-targets.js';

const DRAG_SLOP_PX = 6;  // a pointer that moved further orbited the camera: its click picks nothing

let threeModules = null;
function loadThree() {
  // A failed fetch is forgotten, so a later init can try again.
  threeModules ??= Promise.all([
    import('three'),
    import('three/addons/loaders/GLTFLoader.js'),
    import('three/addons/controls/OrbitControls.js'),
  ]).then(([THREE, loader, controls]) => ({ THREE, GLTFLoader: loader.GLTFLoader, OrbitControls: controls.OrbitControls }))
    .catch((err) => {
      threeModules = null;
      throw err;
    });
  return threeModules;
}

const xyz = (v) => ({ x: v.x, y: v.y, z: v.z });
const materialsOf = (mesh) => (Array.isArray(mesh.material) ? mesh.material : [mesh.material]).filter(Boolean);

export function create3DViewer(options = {}) {
  const opts = {
    wrapId: 'canvas3dWrap',
    editable: () => false,
    onEditClick: () => {},
    onDeviceClick: () => {},
    getMeshBindings: () => ({}),
    resolveOnLevel: () => ({ on: false, level: 0 }),
    onLoadProgress: () => {},
  };
  for (const [name, value] of Object.entries(options)) if (value != null) opts[name] = value;
  let lib = null;
  let scene = null;
  let camera = null;
  let renderer = null;
  let controls = null;
  let model = null;
  let meshes = [];
  let modelSize = targets.DEFAULT_MODEL_SIZE;
  let loadCount = 0;  // a newer loadGLB wins over a slower older one
  const records = new Map();  // mesh -> what was captured at load and what it is doing now

  function progress(fraction) {
    try {
      opts.onLoadProgress(fraction);
    } catch (err) {
      console.error('3D progress:', err);
    }
  }

  async function init() {
    if (scene) return true;
    lib = await loadThree();
    const wrap = document.getElementById(opts.wrapId);
    if (!wrap) return false;
    const { THREE } = lib;
    scene = new THREE.Scene();
    camera = new THREE.PerspectiveCamera(50, 1, 0.1, 1000);
    camera.position.set(3, 3, 5);
    renderer = new THREE.WebGLRenderer({ antialias: true, alpha: true });
    renderer.setClearColor(0x000000, 0);
    renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
    wrap.append(renderer.domElement);
    resize(wrap.clientWidth, wrap.clientHeight);

    scene.add(new THREE.AmbientLight(0xffffff, 0.7));
    scene.add(new THREE.HemisphereLight(0xddeeff, 0x111122, 0.5));
    const sun = new THREE.DirectionalLight(0xffffff, 1.2);
    sun.position.set(5, 8, 4);
    scene.add(sun);

    controls = new lib.OrbitControls(camera, renderer.domElement);
    controls.enableDamping = true;

    new ResizeObserver((entries) => {
      const box = entries[entries.length - 1].contentRect;
      resize(box.width, box.height);
    }).observe(wrap);
    wirePicking(renderer.domElement);
    renderer.setAnimationLoop(frame);
    return true;
  }

  function resize(width, height) {
    if (!(width > 0 && height > 0)) return;  // a hidden tab keeps the last good size
    camera.aspect = width / height;
    camera.updateProjectionMatrix();
    renderer.setSize(width, height);
  }

  function wirePicking(canvas) {
    let down = null;
    let dragged = false;
    canvas.addEventListener('pointerdown', (e) => {
      down = { x: e.clientX, y: e.clientY };
      dragged = false;
    });
    canvas.addEventListener('pointermove', (e) => {
      if (down && Math.hypot(e.clientX - down.x, e.clientY - down.y) > DRAG_SLOP_PX) dragged = true;
    });
    canvas.addEventListener('click', (e) => {
      // A click a host dispatches (a drop on the model) is never an orbit.
      const orbit = dragged && e.isTrusted;
      down = null;
      dragged = false;
      if (orbit) return;
      const mesh = pick(e.clientX, e.clientY);
      if (!mesh) return;
      try {
        if (opts.editable()) {
          opts.onEditClick(mesh.name, e.pageX, e.pageY);
          return;
        }
        const binding = opts.getMeshBindings()?.[mesh.name];
        if (binding) opts.onDeviceClick(binding);
      } catch (err) {
        console.error('3D click:', err);
      }
    });
  }

  // The nearest mesh under a point of the window, or null.
  function pick(clientX, clientY) {
    if (!scene || !meshes.length) return null;
    const rect = renderer.domElement.getBoundingClientRect();
    if (!rect.width || !rect.height) return null;
    const pointer = new lib.THREE.Vector2(((clientX - rect.left) / rect.width) * 2 - 1,
      -((clientY - rect.top) / rect.height) * 2 + 1);
    const ray = new lib.THREE.Raycaster();
    ray.setFromCamera(pointer, camera);
    const hits = ray.intersectObjects(meshes, false);
    return hits.length ? hits[0].object : null;
  }

  function loadGLB(url) {
    if (!scene) return Promise.resolve(false);
    const ticket = ++loadCount;
    clearModel();
    progress(0);
    return new Promise((resolve) => {
      new lib.GLTFLoader().load(url, (gltf) => {
        if (ticket !== loadCount) return resolve(false);
        progress(1);
        showModel(gltf.scene);
        resolve(true);
      }, (e) => {
        if (ticket === loadCount) progress(e.lengthComputable && e.total > 0 ? e.loaded / e.total : undefined);
      }, (err) => {
        console.error('3D model failed to load:', url, err);
        if (ticket === loadCount) progress(undefined);
        resolve(false);
      });
    });
  }

  function clearModel() {
    for (const record of records.values()) removeDownLight(record);
    records.clear();
    meshes = [];
    if (model) scene.remove(model);
    model = null;
  }

  function showModel(root) {
    const { THREE } = lib;
    model = root;
    scene.add(model);
    const box = new THREE.Box3().setFromObject(model);
    const size = box.isEmpty() ? { x: 0, y: 0, z: 0 } : xyz(box.getSize(new THREE.Vector3()));
    const center = box.isEmpty() ? { x: 0, y: 0, z: 0 } : xyz(box.getCenter(new THREE.Vector3()));
    modelSize = targets.modelSizeOf(size);
    const view = targets.framingOf(center, size);
    camera.position.set(view.position.x, view.position.y, view.position.z);
    camera.near = view.near;
    camera.far = view.far;
    camera.updateProjectionMatrix();
    controls.target.set(view.target.x, view.target.y, view.target.z);
    controls.update();

    model.traverse((node) => {
      if (!node.isMesh) return;
      // glTF meshes often share one material: each gets its own so one lamp glows alone.
      node.material = Array.isArray(node.material) ? node.material.map((m) => m.clone()) : node.material?.clone();
      meshes.push(node);
      records.set(node, capture(node));
    });
    updateVisuals();
  }

  function capture(mesh) {
    const own = new lib.THREE.Box3();
    if (mesh.geometry) {
      mesh.geometry.computeBoundingBox();
      own.copy(mesh.geometry.boundingBox);
    }
    const ownSize = own.isEmpty() ? { x: 0, y: 0, z: 0 } : xyz(own.getSize(new lib.THREE.Vector3()).multiply(mesh.scale));
    return {
      authored: { position: xyz(mesh.position), rotation: xyz(mesh.rotation), scale: xyz(mesh.scale) },
      emissive: materialsOf(mesh).map((m) => (m.emissive ? { color: m.emissive.getHex(), intensity: m.emissiveIntensity } : null)),
      ownSize: { x: Math.abs(ownSize.x), y: Math.abs(ownSize.y), z: Math.abs(ownSize.z) },
      key: null,
      pose: null,
      pulse: false,
      downLight: null,
    };
  }

  function snapBack(mesh, record) {
    const { position, rotation, scale } = record.authored;
    mesh.position.set(position.x, position.y, position.z);
    mesh.rotation.set(rotation.x, rotation.y, rotation.z);
    mesh.scale.set(scale.x, scale.y, scale.z);
    materialsOf(mesh).forEach((m, i) => {
      const authored = record.emissive[i];
      if (!authored) return;
      m.emissive.setHex(authored.color);
      m.emissiveIntensity = authored.intensity;
    });
    record.pose = null;
    record.pulse = false;
  }

  function removeDownLight(record) {
    if (!record.downLight) return;
    scene.remove(record.downLight, record.downLight.target);
    record.downLight.dispose();
    record.downLight = null;
  }

  function glow(mesh, { on, level }) {
    for (const m of materialsOf(mesh)) {
      if (!m.emissive) continue;
      m.emissive.setHex(targets.GLOW_COLOR);
      m.emissiveIntensity = targets.glowIntensity(on, level);
    }
  }

  // A spot light under a lamp, sized by the whole model so a small bulb still lights its room.
  function downLight(mesh, record, { on, level }) {
    const { THREE } = lib;
    if (!record.downLight) {
      const light = new THREE.SpotLight(targets.GLOW_COLOR, 0, 1.2 * modelSize, Math.PI / 4, 0.4, 1.5);
      const centre = new THREE.Box3().setFromObject(mesh).getCenter(new THREE.Vector3());
      light.position.copy(centre);
      light.target.position.set(centre.x, centre.y - 1, centre.z);
      scene.add(light, light.target);
      record.downLight = light;
    }
    record.downLight.intensity = targets.downLightIntensity(on, level, modelSize);
  }

  function updateVisuals() {
    if (!scene) return;
    let bindings = {};
    try {
      bindings = opts.getMeshBindings() || {};
    } catch (err) {
      console.error('3D bindings:', err);
    }
    for (const mesh of meshes) {
      const record = records.get(mesh);
      const binding = mesh.name && Object.hasOwn(bindings, mesh.name) ? bindings[mesh.name] : null;
      if (!binding || typeof binding !== 'object') {
        if (record.key !== null) {
          snapBack(mesh, record);
          removeDownLight(record);
          record.key = null;
        }
        continue;
      }
      const key = targets.bindingKey(binding);
      if (key !== record.key) {
        removeDownLight(record);
        snapBack(mesh, record);
        record.key = key;
      }
      let reading;
      try {
        reading = opts.resolveOnLevel(binding);
      } catch (err) {
        console.error('3D state:', err);
      }
      const target = targets.targetOf(binding, reading, record.authored, record.ownSize);
      record.pose = target.pose;
      record.pulse = target.pulse;
      if (target.glow) glow(mesh, target.glow);
      if (targets.animationOf(binding) === 'light') downLight(mesh, record, target.glow);
    }
  }

  function frame(time) {
    // A hidden tab or panel draws nothing; its meshes catch up from where they were when shown.
    if (renderer.domElement.offsetParent === null) return;
    const seconds = time / 1000;
    for (const [mesh, record] of records) {
      if (record.pulse) {
        const k = targets.pulseFactor(seconds);
        const { scale } = record.authored;
        mesh.scale.set(scale.x * k, scale.y * k, scale.z * k);
      } else if (record.pose) {
        ease(mesh.position, record.pose.position, targets.EASE_MOVE);
        ease(mesh.rotation, record.pose.rotation, targets.EASE_MOVE);
        ease(mesh.scale, record.pose.scale, targets.EASE_SCALE);
      }
    }
    controls.update();
    renderer.render(scene, camera);
  }

  function ease(value, target, share) {
    value.x = targets.easeToward(value.x, target.x, share);
    value.y = targets.easeToward(value.y, target.y, share);
    value.z = targets.easeToward(value.z, target.z, share);
  }

  return {
    init,
    loadGLB,
    updateVisuals,
    getMeshNames: () => meshes.map((m) => m.name).filter(Boolean),
    meshByName: (name) => meshes.find((m) => m.name === name) ?? null,
  };
}

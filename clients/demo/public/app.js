// The demo page: a picker of sources and a live view of the chosen one.
import { StereoRing, measure } from './audio-ring.js';

const $ = (id) => document.getElementById(id);
const els = {
  refresh: $('refresh'),
  size: $('size'),
  fps: $('fps'),
  audio: $('audio'),
  excludePage: $('exclude-page'),
  statAv: $('stat-av'),
  statAudioSource: $('stat-audio-source'),
  volume: $('volume'),
  stop: $('stop'),
  picker: $('picker'),
  listStatus: $('list-status'),
  status: $('status'),
  canvas: $('view'),
  statFps: $('stat-fps'),
  statSize: $('stat-size'),
  statFrames: $('stat-frames'),
  statDropped: $('stat-dropped'),
  statTool: $('stat-tool'),
  audioMode: $('audio-mode'),
  meter: $('meter'),
  meterBar: $('meter-bar'),
  meterText: $('meter-text'),
};
const ctx2d = els.canvas.getContext('2d');
const THUMB_PREFIX = 'data:image/jpeg;base64,';

// ---- state of the current stream -------------------------------------------

const view = {
  stream: -1, // stream number of the frames being shown
  shown: 0,
  serverDropped: 0,
  pageDropped: 0,
  times: [], // when recent frames were drawn, for the rate
  decoding: false,
  pending: null,
  width: 0,
  height: 0,
};

function resetView() {
  view.stream = -1;
  view.shown = 0;
  view.serverDropped = 0;
  view.pageDropped = 0;
  view.times = [];
  view.pending = null;
  view.width = 0;
  view.height = 0;
  meter.reset();
  audio.reset();
  els.statAv.dataset.value = '';
  els.statAv.textContent = '–';
  els.statAudioSource.dataset.excluded = '';
  els.statAudioSource.textContent = 'all';
  renderToolCounts({ packets: 0 });
  renderStats();
}

function setStatus(state, text) {
  els.status.dataset.state = state;
  els.status.textContent = text;
  els.stop.disabled = !(state === 'starting' || state === 'live');
}

// ---- the connection ---------------------------------------------------------

let ws = null;
let wsOpen = null;
let leaving = false;

function connect() {
  const socket = new WebSocket(`ws://${location.host}/ws`);
  socket.binaryType = 'arraybuffer';
  ws = socket;
  wsOpen = new Promise((resolve, reject) => {
    socket.addEventListener('open', () => resolve(socket), { once: true });
    socket.addEventListener('error', () => reject(new Error('connection failed')), { once: true });
  });
  wsOpen.catch(() => {});
  socket.addEventListener('message', (e) => {
    if (typeof e.data === 'string') onCommand(JSON.parse(e.data));
    else onPacket(e.data);
  });
  socket.addEventListener('close', () => {
    if (ws !== socket) return;
    ws = null;
    if (leaving) return;
    if (els.status.dataset.state === 'starting' || els.status.dataset.state === 'live') {
      setStatus('ended', 'connection to the server lost');
    }
    // The server may come back; the page keeps working when it does.
    setTimeout(() => {
      if (!ws && !leaving) connect();
    }, 1000);
  });
}

async function send(msg) {
  if (!ws) connect();
  const socket = await wsOpen;
  socket.send(JSON.stringify(msg));
}

function onCommand(msg) {
  switch (msg.type) {
    case 'ready':
      setStatus('live', `live: ${msg.width}×${msg.height} at up to ${msg.fps} fps, audio ${msg.audio ? 'on' : 'off'}`);
      return;
    case 'stats':
      view.serverDropped = Math.max(view.serverDropped, msg.dropped | 0);
      if (msg.tool) renderToolCounts(msg.tool);
      if (typeof msg.avOffsetMs === 'number') {
        els.statAv.dataset.value = String(msg.avOffsetMs);
        els.statAv.textContent = `${msg.avOffsetMs > 0 ? '+' : ''}${msg.avOffsetMs.toFixed(1)} ms`;
      }
      renderStats();
      return;
    case 'audio-selection':
      els.statAudioSource.dataset.excluded = msg.excluded === null ? '' : String(msg.excluded);
      els.statAudioSource.textContent =
        msg.excluded === null ? "all (this page's process is not known)" : `all but this page (process ${msg.excluded})`;
      return;
    case 'end': {
      const why = msg.reason || (msg.status !== null && msg.status !== undefined ? `exit status ${msg.status}` : 'ended');
      setStatus('ended', `ended: ${why}`);
      return;
    }
    case 'stopped':
      setStatus('idle', 'stopped');
      return;
    case 'error':
      setStatus('error', `error: ${msg.message}`);
      return;
    default:
  }
}

function onPacket(buffer) {
  if (buffer.byteLength < 4) return;
  const dv = new DataView(buffer);
  const kind = dv.getUint8(0);
  if (kind === 1 && buffer.byteLength >= 12) {
    const stream = dv.getUint8(1);
    const seq = dv.getUint32(4, true);
    const dropped = dv.getUint32(8, true);
    if (stream !== view.stream) {
      view.stream = stream;
      view.shown = 0;
      view.serverDropped = 0;
      view.pageDropped = 0;
      view.times = [];
    }
    view.serverDropped = Math.max(view.serverDropped, dropped);
    onFrame({ stream, seq, blob: new Blob([new Uint8Array(buffer, 12)], { type: 'image/jpeg' }) });
  } else if (kind === 2) {
    const samples = new Float32Array(buffer, 4, (buffer.byteLength - 4) >> 2);
    meter.add(samples);
    audio.play(samples);
  }
}

// ---- video --------------------------------------------------------------------

function ack(frame) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'ack', stream: frame.stream, seq: frame.seq }));
}

// While one frame decodes, only the newest waiting frame is kept; an older
// one is dropped here (and acknowledged, so the server sends the next).
function onFrame(frame) {
  if (view.decoding) {
    if (view.pending) {
      view.pageDropped++;
      ack(view.pending);
    }
    view.pending = frame;
    return;
  }
  draw(frame);
}

async function draw(frame) {
  view.decoding = true;
  try {
    const bitmap = await createImageBitmap(frame.blob);
    if (frame.stream === view.stream) {
      if (els.canvas.width !== bitmap.width || els.canvas.height !== bitmap.height) {
        els.canvas.width = bitmap.width;
        els.canvas.height = bitmap.height;
      }
      ctx2d.drawImage(bitmap, 0, 0);
      view.width = bitmap.width;
      view.height = bitmap.height;
      view.shown++;
      const now = performance.now();
      view.times.push(now);
      while (view.times.length && now - view.times[0] > 2000) view.times.shift();
    }
    bitmap.close();
  } catch {
    view.pageDropped++;
  }
  ack(frame);
  view.decoding = false;
  if (view.pending) {
    const next = view.pending;
    view.pending = null;
    draw(next);
  }
}

function frameRate() {
  const t = view.times;
  if (t.length < 2) return 0;
  const now = performance.now();
  // A stalled stream must read as stalled, not as its last rate.
  if (now - t[t.length - 1] > 1000) return 0;
  return ((t.length - 1) * 1000) / (t[t.length - 1] - t[0]);
}

// What the tool itself let go (its statistics packets, added up by the server).
function renderToolCounts(tool) {
  const n = (v) => (Number.isFinite(v) ? v : 0);
  const audioDropped = n(tool.audioBlocksDropped) + n(tool.audioBlocksDroppedAhead);
  els.statTool.dataset.packets = String(n(tool.packets));
  els.statTool.dataset.framesSkipped = String(n(tool.framesSkipped));
  els.statTool.dataset.framesDropped = String(n(tool.framesDropped));
  els.statTool.dataset.audioDropped = String(audioDropped);
  els.statTool.textContent =
    n(tool.packets) === 0
      ? '–'
      : `frames skipped ${n(tool.framesSkipped)}, not encoded ${n(tool.framesDropped)}; ` +
        `audio blocks dropped ${audioDropped} (${(n(tool.audioFramesDropped) / 48000).toFixed(2)} s)`;
}

function renderStats() {
  const fps = frameRate();
  els.statFps.dataset.value = fps.toFixed(1);
  els.statFps.textContent = view.shown ? `${fps.toFixed(1)} fps` : '–';
  const size = view.width ? `${view.width}x${view.height}` : '';
  els.statSize.dataset.value = size;
  els.statSize.textContent = size ? `${view.width} × ${view.height}` : '–';
  els.statFrames.dataset.value = String(view.shown);
  els.statFrames.textContent = String(view.shown);
  const dropped = view.serverDropped + view.pageDropped;
  els.statDropped.dataset.value = String(dropped);
  els.statDropped.dataset.server = String(view.serverDropped);
  els.statDropped.dataset.page = String(view.pageDropped);
  els.statDropped.textContent = `${dropped} (server ${view.serverDropped}, page ${view.pageDropped})`;
}

// ---- audio -------------------------------------------------------------------

const meter = {
  sum: 0,
  count: 0,
  peak: 0,
  level: 0, // smoothed RMS shown by the bar
  lastAudio: 0,
  reset() {
    this.sum = 0;
    this.count = 0;
    this.peak = 0;
    this.level = 0;
    this.render(0);
  },
  add(samples) {
    const m = measure(samples);
    this.sum += m.sumSquares;
    this.count += m.count;
    this.peak = Math.max(this.peak, m.peak);
    this.lastAudio = performance.now();
  },
  // Called ten times a second: RMS of what arrived since the last call,
  // falling back slowly so the bar is readable.
  tick() {
    const rms = this.count ? Math.sqrt(this.sum / this.count) : 0;
    const fresh = performance.now() - this.lastAudio < 500;
    this.level = fresh ? Math.max(rms, this.level * 0.7) : this.level * 0.5;
    if (this.level < 1e-5) this.level = 0;
    this.render(this.peak);
    this.sum = 0;
    this.count = 0;
    this.peak = 0;
  },
  render(peak) {
    const db = this.level > 0 ? 20 * Math.log10(this.level) : -Infinity;
    els.meter.dataset.db = Number.isFinite(db) ? db.toFixed(1) : '-Infinity';
    els.meter.dataset.peak = peak.toFixed(3);
    const fraction = Number.isFinite(db) ? Math.min(1, Math.max(0, (db + 60) / 60)) : 0;
    els.meterBar.style.width = `${(fraction * 100).toFixed(1)}%`;
    els.meterText.textContent = Number.isFinite(db) ? `${db.toFixed(1)} dBFS` : 'silent';
  },
};

const audio = {
  ctx: null,
  gain: null,
  node: null, // AudioWorkletNode
  ring: null, // ScriptProcessor path
  mode: 'off',
  setup: null,

  // Must run inside a user gesture: browsers start audio only then.
  ensure() {
    if (!this.setup) this.setup = this.create();
    else if (this.ctx && this.ctx.state === 'suspended') this.ctx.resume();
    return this.setup;
  },

  async create() {
    const AC = window.AudioContext || window.webkitAudioContext;
    if (!AC) {
      this.show('unavailable (no Web Audio)');
      return;
    }
    try {
      this.ctx = new AC({ sampleRate: 48000, latencyHint: 'interactive' });
    } catch {
      this.ctx = new AC({ latencyHint: 'interactive' });
    }
    this.gain = this.ctx.createGain();
    this.gain.gain.value = Number(els.volume.value);
    this.gain.connect(this.ctx.destination);
    if (this.ctx.state === 'suspended') this.ctx.resume().catch(() => {});
    try {
      if (!this.ctx.audioWorklet) throw new Error('no AudioWorklet');
      await this.ctx.audioWorklet.addModule('audio-worklet.js');
      this.node = new AudioWorkletNode(this.ctx, 'vesk-player', {
        numberOfInputs: 0,
        outputChannelCount: [2],
        processorOptions: { inputRate: 48000 },
      });
      this.node.connect(this.gain);
      this.mode = 'AudioWorklet';
    } catch {
      // Older browsers: a ScriptProcessor pulls from a ring on this thread.
      this.ring = new StereoRing({ inputRate: 48000, outputRate: this.ctx.sampleRate });
      const sp = this.ctx.createScriptProcessor(2048, 0, 2);
      sp.onaudioprocess = (e) => this.ring.pull(e.outputBuffer.getChannelData(0), e.outputBuffer.getChannelData(1));
      sp.connect(this.gain);
      this.node = sp;
      this.mode = 'ScriptProcessor';
    }
    this.show();
  },

  show(text) {
    const state = this.ctx ? this.ctx.state : 'none';
    els.audioMode.dataset.mode = this.mode;
    els.audioMode.dataset.state = state;
    els.audioMode.textContent = text || `${this.mode}, ${this.ctx.sampleRate} Hz, ${state}`;
  },

  play(samples) {
    if (this.mode === 'AudioWorklet') this.node.port.postMessage(samples);
    else if (this.mode === 'ScriptProcessor') this.ring.push(samples);
  },

  reset() {
    if (this.mode === 'AudioWorklet') this.node.port.postMessage('reset');
    else if (this.mode === 'ScriptProcessor') this.ring.reset();
  },
};

els.volume.addEventListener('input', () => {
  if (audio.gain) audio.gain.gain.value = Number(els.volume.value);
});

// ---- the picker ---------------------------------------------------------------

let selected = null;

function tile(source) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'source';
  b.dataset.kind = source.kind;
  b.dataset.id = source.id;
  b.title = source.title;
  let thumb;
  if (typeof source.thumb === 'string' && source.thumb.startsWith(THUMB_PREFIX)) {
    thumb = document.createElement('img');
    thumb.src = source.thumb;
    thumb.alt = `thumbnail of ${source.title}`;
  } else {
    thumb = document.createElement('div');
    thumb.classList.add('nothumb');
    thumb.textContent = 'no thumbnail';
  }
  thumb.classList.add('thumb');
  const title = document.createElement('span');
  title.className = 'title';
  title.textContent = source.title;
  const meta = document.createElement('span');
  meta.className = 'meta';
  meta.textContent = [source.kind, source.app, `${source.width}×${source.height}`].filter(Boolean).join(' · ');
  b.append(thumb, title, meta);
  b.addEventListener('click', () => pick(source, b));
  return b;
}

async function refresh() {
  els.refresh.disabled = true;
  els.listStatus.textContent = 'loading…';
  els.listStatus.dataset.state = 'loading';
  try {
    const res = await fetch('/api/sources', { cache: 'no-store' });
    const list = await res.json();
    els.picker.replaceChildren();
    if (!list.ok) {
      els.listStatus.textContent = list.permissionDenied ? 'screen recording not permitted' : `error: ${list.error}`;
      els.listStatus.dataset.state = 'error';
      return;
    }
    for (const s of list.sources) {
      const t = tile(s);
      if (selected && selected.kind === s.kind && selected.id === s.id) t.classList.add('selected');
      els.picker.append(t);
    }
    els.listStatus.textContent = `${list.sources.length} found`;
    els.listStatus.dataset.state = 'ok';
  } catch (err) {
    els.listStatus.textContent = `error: ${err.message}`;
    els.listStatus.dataset.state = 'error';
  } finally {
    els.refresh.disabled = false;
  }
}

function pick(source, button) {
  selected = source;
  for (const t of els.picker.querySelectorAll('.source.selected')) t.classList.remove('selected');
  button.classList.add('selected');
  const wantAudio = els.audio.checked;
  if (wantAudio) audio.ensure().catch((err) => audio.show(`unavailable (${err.message})`));
  const [w, h] = els.size.value.split('x').map(Number);
  resetView();
  setStatus('starting', `starting ${source.title}…`);
  send({
    type: 'start',
    kind: source.kind,
    id: source.id,
    maxWidth: w,
    maxHeight: h,
    fps: Number(els.fps.value),
    audio: wantAudio,
    excludePageAudio: wantAudio && els.excludePage.checked,
  }).catch((err) => setStatus('error', `error: ${err.message}`));
}

els.refresh.addEventListener('click', refresh);
els.stop.addEventListener('click', () => {
  send({ type: 'stop' }).catch(() => {});
});

// Closing the socket is what stops the capture on the server.
window.addEventListener('pagehide', () => {
  leaving = true;
  if (ws) ws.close();
});

setInterval(() => {
  meter.tick();
  renderStats();
  if (audio.ctx) audio.show();
}, 100);

connect();
refresh();

// One page connection's stream: at most one capture at a time, its packets
// forwarded to the page with bounded buffering.
//
// Video: a frame goes out only while fewer than maxInFlight frames await the
// page's acknowledgement and the socket holds less than maxBufferedVideo
// bytes. Otherwise the newest frame waits in a single slot (replacing, and
// counting as dropped, any older one) until the page catches up; so a slow
// page sees fewer, fresh frames and the server never queues without bound.
// Audio is small and order matters, so it is sent unless the socket is
// badly backed up (maxBufferedAudio), when blocks are dropped and counted.
// The tool's own statistics (frames it skipped or dropped, audio it dropped,
// VESK_CAPTURE_STATS) are added up and sent with the server's.

import { describeEnd } from './validate.mjs';

export const PACKET_VIDEO = 1;
export const PACKET_AUDIO = 2;
// kind, stream number (low 8 bits), 2 spare bytes, sequence u32, dropped u32.
// The stream number lets the page's acknowledgements name the capture they
// belong to, so late ones from a previous capture are ignored.
export const VIDEO_HEADER = 12;
export const AUDIO_HEADER = 4; // kind, 3 spare bytes (keeps the floats aligned)

export function videoHeader(generation, seq, dropped) {
  const h = Buffer.alloc(VIDEO_HEADER);
  h[0] = PACKET_VIDEO;
  h[1] = generation & 0xff;
  h.writeUInt32LE(seq >>> 0, 4);
  h.writeUInt32LE(dropped >>> 0, 8);
  return h;
}

const AUDIO_PREFIX = Buffer.from([PACKET_AUDIO, 0, 0, 0]);

export class StreamSession {
  constructor(ws, options) {
    this.ws = ws;
    this.startStream = options.startStream;
    this.binary = options.binary;
    this.env = options.env;
    this.log = options.log || (() => {});
    this.maxInFlight = options.maxInFlight ?? 2;
    this.maxBufferedVideo = options.maxBufferedVideo ?? 1 << 20;
    this.maxBufferedAudio = options.maxBufferedAudio ?? 4 << 20;
    this.stopTimeoutMs = options.stopTimeoutMs ?? 3000;
    this.statsIntervalMs = options.statsIntervalMs ?? 1000;
    // The page's own process (its browser), for "exclude this page's audio".
    this.findPage = options.findPage || (() => null);
    this.current = null;
    this.disposed = false;
    // Starts and stops run one after another, so two quick starts can never
    // leave two captures running.
    this.chain = Promise.resolve();
    this.generation = 0;
    this.onDrain = () => this.#flush();
    ws.on('drain', this.onDrain);
  }

  get active() {
    return this.current !== null;
  }

  #serial(job) {
    const run = this.chain.then(job);
    this.chain = run.catch(() => {});
    return run;
  }

  // Starts a capture for a validated request, ending any earlier one first.
  start(request) {
    return this.#serial(async () => {
      await this.#stopCurrent();
      if (!this.disposed) this.#startNow(request);
    });
  }

  // Ends the current capture, if any, and waits until the tool has exited.
  stop() {
    return this.#serial(() => this.#stopCurrent());
  }

  dispose() {
    this.disposed = true;
    this.ws.off('drain', this.onDrain);
    return this.stop();
  }

  #startNow(request) {
    this.generation = (this.generation + 1) & 0xff;
    const stream = {
      generation: this.generation,
      request,
      handle: null,
      seq: 0,
      acked: 0,
      pending: null,
      framesIn: 0,
      sent: 0,
      dropped: 0,
      audioIn: 0,
      audioDropped: 0,
      // Capture-to-server delay of the newest frame and audio block (ms,
      // smoothed); their difference is the A/V offset the page shows.
      videoDelay: null,
      audioDelay: null,
      // What the tool itself let go, added up from its statistics packets.
      tool: { packets: 0, framesSkipped: 0, framesDropped: 0, audioBlocksDropped: 0, audioBlocksDroppedAhead: 0, audioFramesDropped: 0 },
      ended: false,
      timer: null,
    };
    this.current = stream;
    let audioSelection;
    if (request.audio && request.excludePageAudio) {
      const pid = this.findPage();
      this.ws.sendJSON({ type: 'audio-selection', excluded: pid });
      if (pid !== null) audioSelection = { exclude: [pid] };
      this.log(pid !== null ? `audio without the page's process ${pid}` : "the page's process is not known: all audio");
    }
    let handle;
    try {
      handle = this.startStream({
        kind: request.kind,
        id: request.id,
        maxWidth: request.maxWidth,
        maxHeight: request.maxHeight,
        fps: request.fps,
        audio: request.audio,
        binary: this.binary,
        env: this.env,
        timestamps: true,
        statistics: true,
        ...(audioSelection ? { audioSelection } : {}),
      });
    } catch (err) {
      this.current = null;
      this.ws.sendJSON({ type: 'end', status: null, signal: null, reason: `could not start: ${err.message}` });
      this.log(`stream refused: ${err.message}`);
      return;
    }
    stream.handle = handle;
    const mine = () => this.current === stream;
    this.log(`stream started: ${request.kind} ${request.id}${handle.pid ? ` (pid ${handle.pid})` : ''}`);
    handle.on('ready', (info) => {
      if (mine()) this.ws.sendJSON({ type: 'ready', ...info });
    });
    handle.on('frame', (jpeg) => {
      if (mine()) this.#offerFrame(stream, jpeg);
    });
    handle.on('audio', (samples) => {
      if (mine()) this.#offerAudio(stream, samples);
    });
    handle.on('stats', (counts) => {
      if (mine()) addToolCounts(stream.tool, counts);
    });
    handle.on('error', (err) => this.log(`stream error: ${err && err.message}`));
    handle.on('end', (info) => {
      stream.ended = true;
      clearInterval(stream.timer);
      const reason = describeEnd(info);
      this.log(`stream ended: ${request.kind} ${request.id}${handle.pid ? ` (pid ${handle.pid})` : ''}: ${reason}`);
      if (mine()) {
        this.#sendStats(stream);
        this.current = null;
        this.ws.sendJSON({
          type: 'end',
          status: info ? info.status : null,
          signal: info ? info.signal : null,
          kind: info && info.reason ? info.reason.type : null,
          reason,
        });
      }
    });
    stream.timer = setInterval(() => this.#sendStats(stream), this.statsIntervalMs);
    stream.timer.unref();
  }

  // The page has shown (or discarded) every frame up to seq of the capture
  // with that stream number.
  ack(generation, seq) {
    const s = this.current;
    if (!s || s.generation !== generation || !Number.isInteger(seq)) return;
    if (seq > s.acked && seq <= s.seq) s.acked = seq;
    this.#flush();
  }

  async #stopCurrent() {
    const s = this.current;
    if (!s) return;
    this.current = null;
    clearInterval(s.timer);
    s.pending = null;
    if (s.handle && !s.ended) {
      let timer;
      const ended = new Promise((resolve) => {
        s.handle.once('end', resolve);
        // Never hang a page's next request on a tool that will not report.
        timer = setTimeout(resolve, this.stopTimeoutMs + 2000);
      });
      try {
        await s.handle.stop(this.stopTimeoutMs);
      } catch (err) {
        this.log(`stop failed: ${err.message}`);
      }
      await ended;
      clearTimeout(timer);
    }
  }

  stats() {
    const s = this.current;
    if (!s) return null;
    return {
      framesIn: s.framesIn,
      sent: s.sent,
      dropped: s.dropped,
      audioIn: s.audioIn,
      audioDropped: s.audioDropped,
      inFlight: s.seq - s.acked,
      buffered: this.ws.bufferedAmount,
      tool: { ...s.tool },
    };
  }

  #canSendVideo(s) {
    return s.seq - s.acked < this.maxInFlight && this.ws.bufferedAmount < this.maxBufferedVideo;
  }

  #offerFrame(s, jpeg) {
    s.framesIn++;
    if (typeof jpeg.timestamp === 'number') s.videoDelay = smooth(s.videoDelay, nowMs() - jpeg.timestamp / 1000);
    if (s.pending) s.dropped++;
    s.pending = jpeg;
    this.#flush();
  }

  #flush() {
    const s = this.current;
    if (!s || !s.pending || !this.ws.open || !this.#canSendVideo(s)) return;
    const jpeg = s.pending;
    s.pending = null;
    s.seq++;
    s.sent++;
    this.ws.sendBinary([videoHeader(s.generation, s.seq, s.dropped), jpeg]);
  }

  #offerAudio(s, samples) {
    s.audioIn++;
    if (typeof samples.timestamp === 'number') {
      // The block's end: its last sample is what has just been heard.
      const end = samples.timestamp / 1000 + ((samples.length / 2) * 1000) / 48000;
      s.audioDelay = smooth(s.audioDelay, nowMs() - end);
    }
    if (!this.ws.open) return;
    if (this.ws.bufferedAmount >= this.maxBufferedAudio) {
      s.audioDropped++;
      return;
    }
    const bytes = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
    this.ws.sendBinary([AUDIO_PREFIX, bytes]);
  }

  #sendStats(s) {
    if (!this.ws.open) return;
    this.ws.sendJSON({
      type: 'stats',
      framesIn: s.framesIn,
      sent: s.sent,
      dropped: s.dropped,
      audioIn: s.audioIn,
      audioDropped: s.audioDropped,
      buffered: this.ws.bufferedAmount,
      tool: { ...s.tool },
      // Positive: video reaches the server later than the audio of the same moment.
      avOffsetMs: s.videoDelay !== null && s.audioDelay !== null ? Math.round((s.videoDelay - s.audioDelay) * 10) / 10 : null,
    });
  }
}

// Now on the monotonic clock the tool's timestamps use (libuv's hrtime is
// CLOCK_MONOTONIC on Linux), in milliseconds.
function nowMs() {
  return Number(process.hrtime.bigint() / 1000n) / 1000;
}

function addToolCounts(tool, counts) {
  tool.packets++;
  for (const name of ['framesSkipped', 'framesDropped', 'audioBlocksDropped', 'audioBlocksDroppedAhead', 'audioFramesDropped']) {
    tool[name] += counts[name];
  }
}

function smooth(previous, value) {
  return previous === null ? value : previous + (value - previous) * 0.1;
}

// Plays the stream's audio on the audio rendering thread.
import { StereoRing } from './audio-ring.js';

class VeskPlayer extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const inputRate = (options.processorOptions && options.processorOptions.inputRate) || 48000;
    // sampleRate is the context's rate, a global of the worklet scope.
    this.ring = new StereoRing({ inputRate, outputRate: sampleRate });
    this.port.onmessage = (e) => {
      if (e.data === 'reset') this.ring.reset();
      else this.ring.push(e.data);
    };
  }

  process(inputs, outputs) {
    const out = outputs[0];
    if (out && out.length) this.ring.pull(out[0], out[1] || new Float32Array(out[0].length));
    return true;
  }
}

registerProcessor('vesk-player', VeskPlayer);

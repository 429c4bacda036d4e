// A ring of interleaved stereo samples between the network and the audio
// output, shared by the AudioWorklet and the ScriptProcessor paths. It
// resamples linearly when the output runs at another rate, waits for a small
// cushion after running dry, and skips ahead when it has fallen too far
// behind, so latency stays bounded however the packets arrive.

export class StereoRing {
  constructor({ inputRate = 48000, outputRate = 48000, capacitySeconds = 1 } = {}) {
    this.inputRate = inputRate;
    this.step = inputRate / outputRate;
    this.capacity = Math.ceil(inputRate * capacitySeconds);
    this.data = new Float32Array(this.capacity * 2);
    this.prebuffer = Math.round(inputRate * 0.06);
    this.maxLatency = Math.round(inputRate * 0.3);
    this.targetLatency = Math.round(inputRate * 0.1);
    this.reset();
  }

  reset() {
    this.writePos = 0; // frames written, ever
    this.readPos = 0; // fractional frame position of the next output sample
    this.priming = true;
    this.underruns = 0;
    this.skips = 0;
  }

  get available() {
    return this.writePos - this.readPos;
  }

  push(interleaved) {
    const frames = interleaved.length >> 1;
    for (let i = 0; i < frames; i++) {
      const at = ((this.writePos + i) % this.capacity) * 2;
      this.data[at] = interleaved[2 * i];
      this.data[at + 1] = interleaved[2 * i + 1];
    }
    this.writePos += frames;
    if (this.available > this.capacity - 2) this.readPos = this.writePos - this.targetLatency;
  }

  // Fills the two channel arrays; silence where there is nothing to play.
  pull(left, right) {
    const n = left.length;
    let i = 0;
    if (this.priming && this.available >= this.prebuffer) this.priming = false;
    if (!this.priming) {
      if (this.available > this.maxLatency) {
        this.readPos = this.writePos - this.targetLatency;
        this.skips++;
      }
      for (; i < n; i++) {
        if (this.writePos - this.readPos < 2) {
          this.priming = true;
          this.underruns++;
          break;
        }
        const base = Math.floor(this.readPos);
        const frac = this.readPos - base;
        const a = (base % this.capacity) * 2;
        const b = ((base + 1) % this.capacity) * 2;
        left[i] = this.data[a] + (this.data[b] - this.data[a]) * frac;
        right[i] = this.data[a + 1] + (this.data[b + 1] - this.data[a + 1]) * frac;
        this.readPos += this.step;
      }
    }
    for (; i < n; i++) {
      left[i] = 0;
      right[i] = 0;
    }
  }
}

// Root mean square and peak of interleaved samples, both channels together.
export function measure(interleaved) {
  let sum = 0;
  let peak = 0;
  for (let i = 0; i < interleaved.length; i++) {
    const v = interleaved[i];
    sum += v * v;
    const a = Math.abs(v);
    if (a > peak) peak = a;
  }
  return { sumSquares: sum, count: interleaved.length, peak };
}

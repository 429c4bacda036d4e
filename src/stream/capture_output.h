#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/capture_service.h"
#include "platform/media_codecs.h"
#include "stream/frame_writer.h"
#include "stream/statistics_packet.h"

namespace vesk::stream {

// What a running stream calls back: turns complete screen frames into JPEG
// video packets and audio buffers into PCM audio packets, all through one
// FrameWriter, and turns a failed write or a stop made by the service into a
// call of onStop. It never ends the process and never stops the capture.
//
// Threading: screen buffers arrive on one serial queue, audio buffers on
// another, the stop notification on any thread; all three may run at once.
// onStop is always called with no lock of this object or its writer held.
class CaptureOutput : public platform::StreamOutput, public platform::StreamDelegate {
 public:
  // onStop: asks for the end of the stream; may be called any number of
  // times. codecs: makes the one image context and colour space used for
  // every frame (used only here). err: where the stop line goes. outFd and
  // write: the packet stream's descriptor and write function (see
  // FrameWriter). timestamps: every packet goes after a timestamp packet with
  // the buffer's capture time (the time it got here when it carries none).
  CaptureOutput(std::function<void()> onStop, platform::MediaCodecs& codecs, std::FILE* err, int outFd = 1,
                WriteFunction write = {}, bool timestamps = false);
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;

  // The service stopped the stream by itself: writes one
  // "vesk-capture stopped: <description>" line to err, then calls onStop.
  void didStopWithError(platform::Stream& stream, const platform::Error& error) override;

  // One buffer of the stream. Type screen: a complete frame becomes one video
  // packet unless another frame is being encoded (then it is dropped). Type
  // audio: 32-bit float audio becomes one audio packet. Anything unusable, and
  // any other type, is ignored without a word. A failed write calls onStop.
  void didOutputSampleBuffer(platform::Stream& stream, const std::shared_ptr<platform::SampleBuffer>& buffer,
                             platform::StreamOutputType type) override;

  // What it has sent and dropped so far. Any thread.
  OutputCounts counts() const;

  // Writes a statistics packet (after a timestamp packet of now, with
  // timestamps) through the same writer; a failed write calls onStop. Any
  // thread; blocks while the writer does.
  void writeStatistics(std::span<const std::uint8_t> payload);

  // After the stop: lets a packet being written finish (up to `grace`) and no
  // other start, so that a host still reading gets whole packets to the end.
  bool finishPackets(std::chrono::milliseconds grace) { return writer_.finish(grace); }

 private:
  void handleVideo(const platform::SampleBuffer& buffer);
  void handleAudio(const platform::SampleBuffer& buffer);
  // Claims the encoder; false when a frame is being encoded already.
  bool beginEncoding();
  void endEncoding();
  // The timestamp to send before this buffer's packet, if any.
  std::optional<std::uint64_t> stampOf(const platform::SampleBuffer& buffer) const;

  FrameWriter writer_;
  std::unique_ptr<platform::ImageContext> ciContext_;
  std::shared_ptr<const platform::ColorSpace> colorSpace_;
  const double jpegQuality_ = 0.72;
  bool encoding_ = false;  // guarded by encLock_
  std::mutex encLock_;
  // Every audio packet's payload is made here, reused from block to block
  // (no allocation once it has held the largest block). Audio comes on one
  // serial queue, so the lock is not waited for there; it keeps the buffer
  // whole when audio is handed over on another thread as well (from onStop,
  // or by a service that delivers on more than one).
  std::vector<std::uint8_t> audioPayload_;  // guarded by audioLock_
  std::uint64_t lastAudioStamp_ = 0;        // guarded by audioLock_
  std::mutex audioLock_;
  std::function<void()> onStop_;
  std::FILE* err_;
  const bool timestamps_;
  std::atomic<std::uint64_t> framesSent_{0};
  std::atomic<std::uint64_t> framesDropped_{0};  // complete frames the encoder was busy for, or failed
  std::atomic<std::uint64_t> audioBlocksSent_{0};
};

}  // namespace vesk::stream

#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "command/command_env.h"
#include "list/list_response.h"
#include "platform/capture_service.h"
#include "platform/media_codecs.h"

namespace vesk::list {

inline constexpr std::string_view kThumbPrefix = "data:image/jpeg;base64,";

// One pending thumbnail.
struct ThumbnailJob {
  std::int64_t index = 0;                           // position of the job in the job list = position of its item
  SourceItem item;                                  // thumb still empty
  std::shared_ptr<platform::ContentFilter> filter;  // none: no thumbnail is taken
  std::int64_t thumbWidth = 0;                      // pixels
  std::int64_t thumbHeight = 0;                     // pixels
  double quality = 0;                               // JPEG quality, 0 to 1
};

// What one capture yields: the job's index and its thumb text (empty, or
// kThumbPrefix followed by Base64 JPEG bytes).
struct Thumbnail {
  std::int64_t index = 0;
  std::string text;
};

// Captures the thumbnail of every job that has a filter, all at once, as
// children of one task group on env.runtime.pool(), and writes each result
// into items[index] as it arrives (results whose index is outside `items`
// are dropped). Returns when every capture has finished or failed. Never
// fails; a failed capture leaves that item's thumb as it was.
asio::awaitable<void> captureThumbnails(const command::CommandEnv& env, const std::vector<ThumbnailJob>& jobs,
                                        std::vector<SourceItem>& items);

// One capture: a still image of job.filter at thumbWidth x thumbHeight
// without the cursor, encoded at job.quality. The text is empty when the job
// has no filter, the capture fails or the image cannot be encoded. Never
// fails. `capture` and `codecs` must outlive the returned task.
asio::awaitable<Thumbnail> makeThumbnail(platform::CaptureService& capture, platform::MediaCodecs& codecs,
                                         ThumbnailJob job);

// The bytes of one complete JPEG file of `image` at `quality` (0 to 1), or
// none when no destination can be made, finalizing fails or yields nothing.
std::optional<base::ByteBuffer> jpegData(platform::MediaCodecs& codecs, const platform::Image& image, double quality);

}  // namespace vesk::list

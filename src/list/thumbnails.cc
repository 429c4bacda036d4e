#include "list/thumbnails.h"

#include <utility>

#include "exec/one_shot.h"
#include "exec/task_group.h"
#include "list/base64.h"

namespace vesk::list {

std::optional<base::ByteBuffer> jpegData(platform::MediaCodecs& codecs, const platform::Image& image, double quality) {
  std::vector<std::uint8_t> data;
  auto destination = codecs.makeImageDestination(data, platform::kJpegTypeIdentifier, 1);
  if (!destination) return std::nullopt;
  destination->addImage(image, quality);
  const bool complete = destination->finalize();
  destination.reset();  // it writes into `data`: let go of it before `data` moves
  // A "complete" file of no bytes would become a data URL no host can show.
  if (!complete || data.empty()) return std::nullopt;
  return base::ByteBuffer(std::move(data));
}

asio::awaitable<Thumbnail> makeThumbnail(platform::CaptureService& capture, platform::MediaCodecs& codecs,
                                         ThumbnailJob job) {
  Thumbnail result{job.index, {}};
  if (!job.filter) co_return result;
  // Held here until the image has arrived, whatever the service does with it.
  std::shared_ptr<platform::StreamConfiguration> configuration = capture.makeStreamConfiguration();
  if (!configuration) co_return result;
  configuration->setWidth(job.thumbWidth);
  configuration->setHeight(job.thumbHeight);
  configuration->setShowsCursor(false);

  using ImageResult = platform::Result<std::shared_ptr<const platform::Image>>;
  auto requestImage = [&](exec::OneShot<ImageResult> done) {
    capture.captureImage(job.filter, *configuration, std::move(done));
  };
  ImageResult image = co_await exec::awaitCompletion<ImageResult>(requestImage);
  if (!image || !*image) co_return result;  // the error is dropped: the thumb stays empty

  const std::optional<base::ByteBuffer> jpeg = jpegData(codecs, **image, job.quality);
  if (!jpeg) co_return result;
  result.text.reserve(kThumbPrefix.size() + (jpeg->size() + 2) / 3 * 4);
  result.text.append(kThumbPrefix);
  result.text.append(base64Encode(jpeg->bytes()));
  co_return result;
}

asio::awaitable<void> captureThumbnails(const command::CommandEnv& env, const std::vector<ThumbnailJob>& jobs,
                                        std::vector<SourceItem>& items) {
  exec::TaskGroup<Thumbnail> group(env.runtime.pool());
  for (const auto& job : jobs) {
    if (job.filter) group.spawn(makeThumbnail(env.capture, env.codecs, job));
  }
  // Only this task touches `items`, one result at a time, so it needs no lock;
  // each result carries its index, so completion order does not matter.
  while (std::optional<Thumbnail> thumbnail = co_await group.next()) {
    if (thumbnail->index < 0 || static_cast<std::uint64_t>(thumbnail->index) >= items.size()) continue;
    items[static_cast<std::size_t>(thumbnail->index)].thumb = std::move(thumbnail->text);
  }
}

}  // namespace vesk::list

/*
 * Exercises thumbnail making from job list to finished text, with fake capture and codec services
 * in place of the platform. Tests build jobs with displayJob, copy out their items with itemsOf,
 * and let captureThumbnails fill each item's thumb by job index. decodeThumb then turns the text
 * back into a fake JPEG, whose width, height and quality show which job it came from. Two codec
 * doubles cover what the plain fake does not: one records encode order, the other reports success
 * without output. The last tests call makeThumbnail and jpegData directly, to check one capture
 * and one encode alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "list/thumbnails.h"
#include "unit/list_test_support.h"

namespace vesk::list {
namespace {

using namespace std::chrono_literals;
using testing::ListHarness;

// Codecs that pass everything to the fake and note the width of every image
// added, in the order the encodes happen, i.e. the order the captures finish
// (each job is given its own width).
class OrderRecordingCodecs : public platform::MediaCodecs {
 public:
  // Keeps only a reference, so the wrapped fake must outlive this object.
  explicit OrderRecordingCodecs(fake::FakeMediaCodecs& inner) : inner_(inner) {}

  // Returns a copy made under the lock, so the caller can go on reading it without holding the
  // mutex.
  std::vector<std::int32_t> widths() {
    std::lock_guard lock(mutex_);
    return widths_;
  }

  std::unique_ptr<platform::ImageContext> makeImageContext(const platform::ImageContextOptions& o) override {
    return inner_.makeImageContext(o);
  }
  std::shared_ptr<const platform::ColorSpace> makeDeviceRGBColorSpace() override {
    return inner_.makeDeviceRGBColorSpace();
  }
  std::unique_ptr<platform::ImageDestination> makeImageDestination(std::vector<std::uint8_t>& data,
                                                                   std::string_view type, std::size_t count) override {
    // The caller's buffer goes straight to the wrapped destination, so the encoded bytes are
    // exactly what the fake alone would write.
    auto inner = inner_.makeImageDestination(data, type, count);
    // A refused destination is passed on as null; wrapping it would make a creation failure look
    // like success.
    if (!inner) return nullptr;
    return std::make_unique<Destination>(*this, std::move(inner));
  }

 private:
  class Destination : public platform::ImageDestination {
   public:
    Destination(OrderRecordingCodecs& owner, std::unique_ptr<platform::ImageDestination> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    // Notes the width before forwarding. The lock covers only the push, so the wrapped encode runs
    // outside it and concurrent encodes are not serialized by this class.
    void addImage(const platform::Image& image, double quality) override {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.widths_.push_back(image.pixels().width);
      }
      inner_->addImage(image, quality);
    }
    bool finalize() override { return inner_->finalize(); }

   private:
    OrderRecordingCodecs& owner_;
    std::unique_ptr<platform::ImageDestination> inner_;
  };

  fake::FakeMediaCodecs& inner_;
  std::mutex mutex_;
  std::vector<std::int32_t> widths_;
};

// Codecs whose destination claims success but writes nothing.
class EmptyFileCodecs : public fake::FakeMediaCodecs {
 public:
  // Ignores the buffer it is given, so whatever finalize reports, no bytes are ever added to it.
  std::unique_ptr<platform::ImageDestination> makeImageDestination(std::vector<std::uint8_t>&, std::string_view,
                                                                   std::size_t) override {
    struct Liar : platform::ImageDestination {
      void addImage(const platform::Image&, double) override {}
      bool finalize() override { return true; }
    };
    return std::make_unique<Liar>();
  }
};

// Leaves the thumb empty, so any text found there later was put there by the code under test. The
// 1920 by 1080 size matches the display that displayJob builds.
SourceItem itemFor(std::uint32_t id) { return SourceItem{id, "display", "Display", "", 1920, 1080, ""}; }

// A display job whose display id is `id` (the fake's filters carry it).
ThumbnailJob displayJob(fake::FakeCaptureService& capture, std::int64_t index, std::uint32_t id, std::int64_t w,
                        std::int64_t h, double quality) {
  ThumbnailJob job;
  // The index is separate from the display id, so a test can aim a job at a different item or at
  // none.
  job.index = index;
  job.item = itemFor(id);
  job.filter = capture.makeDisplayFilter(fake::makeDisplay(id, 1920, 1080), {});
  job.thumbWidth = w;
  job.thumbHeight = h;
  job.quality = quality;
  return job;
}

// Item i is the item of the job at position i. Tests that compare items[i] with jobs[i] therefore
// need each job's index to equal its position in the list.
std::vector<SourceItem> itemsOf(const std::vector<ThumbnailJob>& jobs) {
  std::vector<SourceItem> items;
  for (const auto& j : jobs) items.push_back(j.item);
  return items;
}

// What a thumb text holds, checked on the way: prefix, padded Base64 without
// line breaks, JPEG start-of-image marker.
std::optional<fake::FakeJpeg> decodeThumb(const std::string& thumb) {
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  if (thumb.rfind(kThumbPrefix, 0) != 0) {
    // The ASSERT macros need a function returning void, so the failure is recorded by hand and an
    // empty result returned.
    ADD_FAILURE() << "no data URL prefix: " << thumb;
    return std::nullopt;
  }
  const std::string base64 = thumb.substr(kThumbPrefix.size());
  // Padded Base64 comes in groups of four characters: 4 bytes, for example, take 8 characters
  // including the padding.
  EXPECT_EQ(base64.size() % 4, 0u);
  EXPECT_EQ(base64.find_first_of("\r\n"), std::string::npos);
  const auto bytes = testing::decodeBase64(base64);
  // The size check comes first because the marker checks below index bytes 0 and 1.
  if (!bytes || bytes->size() < 2) {
    ADD_FAILURE() << "not Base64: " << base64;
    return std::nullopt;
  }
  EXPECT_EQ((*bytes)[0], 0xFF);
  EXPECT_EQ((*bytes)[1], 0xD8);
  return fake::decodeFakeJpeg(bytes->data(), bytes->size());
}

TEST(CaptureThumbnailsTest, EmptyJobListFinishesAndChangesNothing) {
  ListHarness h;
  std::vector<ThumbnailJob> jobs;
  std::vector<SourceItem> items = {itemFor(1), itemFor(2)};
  // One thumb is filled beforehand, so the test can tell an untouched item from one that was
  // cleared.
  items[1].thumb = "kept";
  const auto before = items;
  h.runToEnd(captureThumbnails(h.env, jobs, items));
  EXPECT_EQ(items.size(), before.size());
  EXPECT_EQ(items[0].thumb, "");
  EXPECT_EQ(items[1].thumb, "kept");
  EXPECT_TRUE(h.capture.stillImageRequests().empty());
}

TEST(CaptureThumbnailsTest, EachJobIsCapturedAtItsSizeWithoutCursorAndEncodedAtItsQuality) {
  // Runs the same checks under both settings of the fake's completion thread, with a new harness
  // each time.
  for (bool foreignThread : {true, false}) {
    ListHarness h;
    h.capture.completeOnForeignThread = foreignThread;
    std::vector<ThumbnailJob> jobs = {
        displayJob(h.capture, 0, 10, 320, 180, 0.62),
        displayJob(h.capture, 1, 11, 180, 180, 0.58),
        displayJob(h.capture, 2, 12, 2, 2, 0.5),
    };
    auto items = itemsOf(jobs);
    h.runToEnd(captureThumbnails(h.env, jobs, items));

    const auto requests = h.capture.stillImageRequests();
    ASSERT_EQ(requests.size(), jobs.size());
    for (const auto& r : requests) {
      // Finds the job by its filter pointer, not by position, so the check does not depend on the
      // order in which requests were recorded.
      const auto job = std::find_if(jobs.begin(), jobs.end(), [&](const ThumbnailJob& j) {
        return static_cast<const fake::FakeContentFilter*>(j.filter.get()) == r.filter.get();
      });
      // Must stop the test here, since the next lines dereference the iterator.
      ASSERT_NE(job, jobs.end());
      EXPECT_EQ(r.settings.width, job->thumbWidth);
      EXPECT_EQ(r.settings.height, job->thumbHeight);
      EXPECT_FALSE(r.settings.showsCursor);
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const auto jpeg = decodeThumb(items[i].thumb);
      ASSERT_TRUE(jpeg) << i;
      EXPECT_EQ(jpeg->width, jobs[i].thumbWidth);
      EXPECT_EQ(jpeg->height, jobs[i].thumbHeight);
      // The three jobs differ in quality as well as size, so results swapped between jobs would
      // show up.
      EXPECT_DOUBLE_EQ(jpeg->quality, jobs[i].quality);
      EXPECT_EQ(items[i].id, jobs[i].item.id);
      EXPECT_EQ(items[i].title, jobs[i].item.title);
    }
    // destinationTypes is read directly from the fake, so its mutex is held here. The lock is
    // declared after the harness and is thus released before the harness is destroyed.
    std::lock_guard lock(h.codecs.mutex);
    EXPECT_EQ(h.codecs.destinationTypes, std::vector<std::string>(jobs.size(), "public.jpeg"));
  }
}

TEST(CaptureThumbnailsTest, CompletionOrderDoesNotChangeTheItems) {
  // Job i gets width 100 + 2i, so the recorded encode order names the jobs.
  auto runWithDelays = [](bool reverse, std::vector<std::int32_t>& encodeOrder) {
    ListHarness h;
    OrderRecordingCodecs codecs(h.codecs);
    // The environment is built by hand to put the recording codecs in the place of the harness's
    // own, while the other services stay the harness's.
    command::CommandEnv env{h.runtime, h.capture, codecs, h.io};
    constexpr int kJobs = 4;
    // Spaces the captures 70 ms apart. Forward, jobs 0 to 3 wait 0, 70, 140 and 210 ms; reversed,
    // job 0 waits 70 * 3 = 210 ms and job 3 none.
    h.capture.stillImageDelay = [reverse](const fake::FakeContentFilter& f) {
      // Display id and job index are the same number here, because the loop below passes i for
      // both.
      const auto i = static_cast<int>(f.display->displayID);
      return std::chrono::milliseconds(70 * (reverse ? kJobs - 1 - i : i));
    };
    std::vector<ThumbnailJob> jobs;
    for (int i = 0; i < kJobs; ++i) jobs.push_back(displayJob(h.capture, i, i, 100 + 2 * i, 60, 0.6));
    auto items = itemsOf(jobs);
    h.runToEnd(captureThumbnails(env, jobs, items));
    encodeOrder = codecs.widths();
    return items;
  };
  std::vector<std::int32_t> forwardOrder, reverseOrder;
  const auto forward = runWithDelays(false, forwardOrder);
  const auto reversed = runWithDelays(true, reverseOrder);
  // These two checks prove that the delays really reversed the finishing order; without that,
  // equal items below would show nothing.
  EXPECT_EQ(forwardOrder, (std::vector<std::int32_t>{100, 102, 104, 106}));
  EXPECT_EQ(reverseOrder, (std::vector<std::int32_t>{106, 104, 102, 100}));
  ASSERT_EQ(forward.size(), reversed.size());
  for (std::size_t i = 0; i < forward.size(); ++i) {
    EXPECT_EQ(forward[i].thumb, reversed[i].thumb) << i;
    const auto jpeg = decodeThumb(reversed[i].thumb);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width, 100 + 2 * static_cast<int>(i));
  }
}

TEST(CaptureThumbnailsTest, FailedCapturesLeaveOnlyTheirThumbEmpty) {
  struct Case {
    const char* name;
    std::function<bool(std::uint32_t)> fails;  // by display id
  };
  // The ids refer to the jobs below, which use displays 20, 21 and 22.
  const std::vector<Case> cases = {
      {"every capture fails", [](std::uint32_t) { return true; }},
      {"the middle one fails", [](std::uint32_t id) { return id == 21; }},
      {"none fails", [](std::uint32_t) { return false; }},
  };
  for (const auto& c : cases) {
    ListHarness h;
    // An error makes the fake refuse that capture, and an empty optional lets it go ahead. Both
    // captured references live until the end of the loop pass.
    h.capture.stillImageError = [&](const fake::FakeContentFilter& f) -> std::optional<platform::Error> {
      if (c.fails(f.display->displayID)) return platform::Error{"capture refused"};
      return std::nullopt;
    };
    std::vector<ThumbnailJob> jobs = {displayJob(h.capture, 0, 20, 64, 36, 0.62),
                                      displayJob(h.capture, 1, 21, 64, 36, 0.62),
                                      displayJob(h.capture, 2, 22, 64, 36, 0.62)};
    auto items = itemsOf(jobs);
    h.runToEnd(captureThumbnails(h.env, jobs, items));
    ASSERT_EQ(items.size(), 3u);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (c.fails(jobs[i].item.id)) {
        EXPECT_EQ(items[i].thumb, "") << c.name << " " << i;
      } else {
        EXPECT_TRUE(decodeThumb(items[i].thumb)) << c.name << " " << i;
      }
      EXPECT_EQ(items[i].id, jobs[i].item.id);
    }
  }
}

TEST(CaptureThumbnailsTest, EncoderFailureLeavesThumbsEmpty) {
  struct Case {
    const char* name;
    bool failCreate;
    bool failFinalize;
  };
  // The two cases fail at opposite ends of the encode: before there is a destination, and when it
  // is finished.
  for (const Case& c : {Case{"no destination", true, false}, Case{"finalize fails", false, true}}) {
    ListHarness h;
    h.codecs.failDestinationCreate = c.failCreate;
    h.codecs.failFinalize = c.failFinalize;
    std::vector<ThumbnailJob> jobs = {displayJob(h.capture, 0, 1, 64, 36, 0.62),
                                      displayJob(h.capture, 1, 2, 64, 36, 0.58)};
    auto items = itemsOf(jobs);
    h.runToEnd(captureThumbnails(h.env, jobs, items));
    // Both captures are still requested, so an encode that fails for one job does not keep the
    // other from being captured.
    EXPECT_EQ(h.capture.stillImageRequests().size(), 2u) << c.name;
    for (const auto& item : items) EXPECT_EQ(item.thumb, "") << c.name;
  }
}

TEST(CaptureThumbnailsTest, OnlyJobsWithAFilterAreCaptured) {
  ListHarness h;
  std::vector<ThumbnailJob> jobs = {displayJob(h.capture, 0, 1, 64, 36, 0.62),
                                    displayJob(h.capture, 1, 2, 64, 36, 0.62)};
  // Only the filter goes; the job stays in the list, so itemsOf still yields two items and index 1
  // still fits.
  jobs[0].filter.reset();
  auto items = itemsOf(jobs);
  h.runToEnd(captureThumbnails(h.env, jobs, items));
  const auto requests = h.capture.stillImageRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].filter->display->displayID, 2u);
  EXPECT_EQ(items[0].thumb, "");
  EXPECT_TRUE(decodeThumb(items[1].thumb));
}

TEST(CaptureThumbnailsTest, ResultsWithAnIndexOutsideTheItemsAreDropped) {
  ListHarness h;
  std::vector<ThumbnailJob> jobs = {displayJob(h.capture, -1, 1, 64, 36, 0.62),
                                    displayJob(h.capture, 1, 2, 64, 36, 0.62),
                                    displayJob(h.capture, 2, 3, 64, 36, 0.62)};
  // With two items the valid indexes are 0 and 1, so of -1, 1 and 2 only the middle job has a
  // place. Item 0 belongs to no job and must stay empty.
  std::vector<SourceItem> items = {itemFor(7), itemFor(2)};
  h.runToEnd(captureThumbnails(h.env, jobs, items));
  // All three are captured all the same: the index matters only when a result is stored, not when
  // it is requested.
  EXPECT_EQ(h.capture.stillImageRequests().size(), 3u);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].thumb, "");
  EXPECT_TRUE(decodeThumb(items[1].thumb));
}

TEST(MakeThumbnailTest, JobWithoutFilterYieldsEmptyTextAndNoRequest) {
  ListHarness h;
  ThumbnailJob job = displayJob(h.capture, 5, 1, 64, 36, 0.62);
  job.filter.reset();
  const Thumbnail t = h.runToEnd(makeThumbnail(h.capture, h.codecs, job));
  // The index comes back unchanged even without a picture; makeThumbnail has no item list to check
  // it against.
  EXPECT_EQ(t.index, 5);
  EXPECT_EQ(t.text, "");
  EXPECT_TRUE(h.capture.stillImageRequests().empty());
}

TEST(MakeThumbnailTest, ConfiguresSizeThenCursorOff) {
  ListHarness h;
  const Thumbnail t = h.runToEnd(makeThumbnail(h.capture, h.codecs, displayJob(h.capture, 3, 1, 246, 138, 0.58)));
  EXPECT_EQ(t.index, 3);
  EXPECT_TRUE(decodeThumb(t.text));
  const auto configurations = h.capture.configurations();
  ASSERT_EQ(configurations.size(), 1u);
  // Compares the whole call list, so an added, missing or reordered setter call fails the test.
  EXPECT_EQ(configurations[0]->calls, (std::vector<std::string>{"setWidth", "setHeight", "setShowsCursor"}));
  EXPECT_EQ(configurations[0]->settings().width, 246);
  EXPECT_EQ(configurations[0]->settings().height, 138);
  EXPECT_FALSE(configurations[0]->settings().showsCursor);
}

TEST(JpegDataTest, EncodesOneJpegAtTheQualityOrNothing) {
  // The pixel value is distinctive so that reading it back from the decoded file shows that this
  // image was encoded.
  fake::FakePixels image(8, 6, 0xFF112233);
  {
    // Each block makes its own codecs, so failure flags and recorded qualities do not carry over.
    fake::FakeMediaCodecs codecs;
    const auto jpeg = jpegData(codecs, image, 0.62);
    ASSERT_TRUE(jpeg);
    const auto decoded = fake::decodeFakeJpeg(jpeg->data(), jpeg->size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 8);
    EXPECT_EQ(decoded->height, 6);
    EXPECT_DOUBLE_EQ(decoded->quality, 0.62);
    EXPECT_EQ(decoded->firstPixel, 0xFF112233u);
    EXPECT_EQ(codecs.stillQualities, std::vector<double>{0.62});
    EXPECT_EQ(codecs.destinationTypes, std::vector<std::string>{"public.jpeg"});
  }
  {
    fake::FakeMediaCodecs codecs;
    codecs.failDestinationCreate = true;
    EXPECT_FALSE(jpegData(codecs, image, 0.5));
  }
  {
    fake::FakeMediaCodecs codecs;
    codecs.failFinalize = true;
    EXPECT_FALSE(jpegData(codecs, image, 0.5));
    // The quality was recorded although the result is empty, which shows that the image was added
    // before finalize failed.
    EXPECT_EQ(codecs.stillQualities, std::vector<double>{0.5});
  }
  {
    // Finalize reports success here, so its result alone is not enough: jpegData must also notice
    // that the buffer is still empty.
    EmptyFileCodecs codecs;
    EXPECT_FALSE(jpegData(codecs, image, 0.5)) << "a finished file of no bytes is no JPEG";
  }
}

}  // namespace
}  // namespace vesk::list

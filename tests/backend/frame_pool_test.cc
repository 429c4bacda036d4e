// The frame pool on its own: lending, returning on the last release, what
// the lent sample buffers say, and which pixels a frame gets.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/capture_core/frame_pool.h"

namespace vesk::platform::capture_core {
namespace {

std::int64_t statusOf(const SampleBuffer& buffer) {
  const AttachmentsArray* attachments = buffer.sampleAttachmentsArray();
  if (attachments == nullptr || attachments->empty() || !attachments->front()) return -1;
  const auto it = attachments->front()->find(kFrameInfoStatus);
  if (it == attachments->front()->end()) return -1;
  return std::get<std::int64_t>(it->second);
}

TEST(FramePool, RefusesUnusableSizes) {
  struct Case {
    int count, width, height;
    bool made;
  };
  for (const Case& c : {Case{3, 0, 10, false}, Case{3, 10, -1, false}, Case{3, 20000, 10, false}, Case{0, 8, 8, true},
                        Case{2, 8, 8, true}}) {
    const auto pool = FramePool::create(c.count, c.width, c.height);
    EXPECT_EQ(pool != nullptr, c.made) << c.count << " " << c.width << "x" << c.height;
    if (pool) {
      EXPECT_EQ(pool->capacity(), std::max(1, c.count));
    }
  }
}

TEST(FramePool, FrameReturnsOnlyWhenTheLastReferenceGoes) {
  const auto pool = FramePool::create(2, 16, 8);
  ASSERT_TRUE(pool);
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->index, b->index);
  EXPECT_FALSE(pool->acquire()) << "a third frame from a pool of two";
  EXPECT_EQ(a->bytesPerRow, 16u * 4);

  auto first = pool->lend(*a, FrameStatus::complete, true);
  auto copy = first;
  pool->giveBack(*b);
  EXPECT_EQ(pool->freeCount(), 1);
  first.reset();
  EXPECT_EQ(pool->freeCount(), 1) << "returned while a reference was still held";
  copy.reset();
  EXPECT_EQ(pool->freeCount(), 2);
}

TEST(FramePool, LentBuffersCarryStatusAndImageAsAsked) {
  const auto pool = FramePool::create(1, 4, 2);
  ASSERT_TRUE(pool);
  struct Case {
    FrameStatus status;
    bool withImage;
  };
  for (const Case& c : {Case{FrameStatus::complete, true}, Case{FrameStatus::idle, false},
                        Case{FrameStatus::suspended, false}, Case{FrameStatus::complete, true}}) {
    auto frame = pool->acquire();
    ASSERT_TRUE(frame) << "the previous buffer did not come back";
    frame->data[0] = 0x5a;
    const auto buffer = pool->lend(*frame, c.status, c.withImage);
    EXPECT_TRUE(buffer->isValid());
    EXPECT_EQ(statusOf(*buffer), static_cast<std::int64_t>(c.status));
    EXPECT_EQ(buffer->formatDescription(), nullptr);
    EXPECT_LE(buffer->audioBufferListSizeNeeded(), 0);
    ASSERT_EQ(buffer->imageBuffer() != nullptr, c.withImage);
    if (c.withImage) {
      const PixelView view = buffer->imageBuffer()->pixels();
      EXPECT_EQ(view.width, 4);
      EXPECT_EQ(view.height, 2);
      EXPECT_EQ(view.bytesPerRow, 16u);
      EXPECT_EQ(view.data, frame->data);
      EXPECT_EQ(view.data[0], 0x5a);
    }
  }
}

// An image is drawn into pixels an earlier image used while an idle or
// suspended frame still waits to be read, and the slot count still bounds
// every frame: memory follows the images out, not the frames.
TEST(FramePool, AFrameWithoutAnImageLeavesItsPixelsToTheNextFrame) {
  for (const FrameStatus status : {FrameStatus::idle, FrameStatus::suspended}) {
    SCOPED_TRACE(static_cast<int>(status));
    const auto pool = FramePool::create(2, 16, 8);
    ASSERT_TRUE(pool);
    auto first = pool->acquire();
    ASSERT_TRUE(first);
    const std::uint8_t* const drawn = first->data;
    pool->lend(*first, FrameStatus::complete, true).reset();  // an image that was read and let go
    auto quiet = pool->acquire();
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->data, drawn);
    const auto waiting = pool->lend(*quiet, status, false);
    auto next = pool->acquire();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data, drawn) << "an image went into pixels never used while a frame without one waited";
    EXPECT_FALSE(pool->acquire()) << "a third frame from a pool of two: the waiting one must still count";
    const auto image = pool->lend(*next, FrameStatus::complete, true);
    ASSERT_NE(image->imageBuffer(), nullptr);
    EXPECT_EQ(image->imageBuffer()->pixels().data, drawn);
  }
}

// A source's own pixels lent to a frame: counts how often they were given
// back, and whether anything still read them afterwards is up to the pool.
class CountingPixels final : public LentPixels {
 public:
  explicit CountingPixels(PixelView view) : view_(view) {}
  PixelView pixels() const override { return view_; }
  void giveBack() override { ++givenBack; }
  int givenBack = 0;

 private:
  PixelView view_;
};

// A frame carrying a source's pixels shows exactly those, gives them back
// once, only when its last reference goes and before its slot is free
// again, and leaves the pool's own pixels to the next frame at once.
TEST(FramePool, LentPixelsAreTheImageAndGoBackOnceWithTheLastReference) {
  const auto pool = FramePool::create(2, 4, 2);
  ASSERT_TRUE(pool);
  std::vector<std::uint8_t> own(64 * 2, 0x33);  // rows wider than the frame's
  CountingPixels pixels(PixelView{own.data(), 4, 2, 64});

  auto first = pool->acquire();
  ASSERT_TRUE(first);
  const std::uint8_t* const poolPixels = first->data;
  auto sample = pool->lend(*first, pixels, 1234);
  EXPECT_EQ(pixels.givenBack, 0) << "given back while the frame was still out";
  EXPECT_EQ(statusOf(*sample), static_cast<std::int64_t>(FrameStatus::complete));
  EXPECT_EQ(sample->presentationTimeMicros(), std::optional<std::int64_t>(1234));
  ASSERT_NE(sample->imageBuffer(), nullptr);
  const PixelView view = sample->imageBuffer()->pixels();
  EXPECT_EQ(view.data, own.data());
  EXPECT_EQ(view.width, 4);
  EXPECT_EQ(view.height, 2);
  EXPECT_EQ(view.bytesPerRow, 64u);

  // The frame's pixels are free while the lent ones are out; the slot is not.
  auto next = pool->acquire();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->data, poolPixels) << "the pool's pixels stayed with a frame that carries a source's";
  EXPECT_FALSE(pool->acquire()) << "a third frame from a pool of two: the lent one must still count";
  pool->giveBack(*next);

  auto copy = sample;
  sample.reset();
  EXPECT_EQ(pixels.givenBack, 0) << "given back while a reference was still held";
  copy.reset();
  EXPECT_EQ(pixels.givenBack, 1);
  EXPECT_EQ(pool->freeCount(), 2);

  // The slot lent again with pool pixels no longer carries the source's,
  // nor gives them back a second time.
  auto again = pool->acquire();
  auto other = pool->acquire();
  ASSERT_TRUE(again && other);
  pool->lend(*again, FrameStatus::complete, true).reset();
  pool->lend(*other, FrameStatus::complete, true).reset();
  EXPECT_EQ(pixels.givenBack, 1);
  auto third = pool->acquire();
  ASSERT_TRUE(third);
  const auto drawn = pool->lend(*third, FrameStatus::complete, true);
  ASSERT_NE(drawn->imageBuffer(), nullptr);
  EXPECT_NE(drawn->imageBuffer()->pixels().data, own.data());
}

TEST(FramePool, BuffersOutliveThePoolHandleAndReturnFromOtherThreads) {
  std::vector<std::shared_ptr<SampleBuffer>> buffers;
  std::weak_ptr<FramePool> weak;
  {
    const auto pool = FramePool::create(3, 8, 8);
    ASSERT_TRUE(pool);
    weak = pool;
    for (int i = 0; i < 3; ++i) {
      auto frame = pool->acquire();
      ASSERT_TRUE(frame);
      buffers.push_back(pool->lend(*frame, FrameStatus::complete, true));
    }
  }
  EXPECT_FALSE(weak.expired()) << "lent buffers must keep their pool";
  std::vector<std::thread> releasers;
  for (auto& b : buffers) {
    releasers.emplace_back([buffer = std::move(b)]() mutable {
      EXPECT_EQ(buffer->imageBuffer()->pixels().width, 8);
      buffer.reset();
    });
  }
  for (auto& t : releasers) t.join();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vesk::platform::capture_core

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/pulse/audio_blocks.h"

namespace vesk::platform::pulse {
namespace {

// One fragment of a record stream: `size` bytes of data, or a hole.
struct Fragment {
  std::size_t size;
  bool hole = false;
};

// Feeds the fragments through an assembler, numbering the stream's bytes so
// that any loss, duplication or reordering shows. Checks every block on the
// way; returns the concatenated output and the stream as it should read.
struct Fed {
  std::vector<std::uint8_t> output;
  std::vector<std::uint8_t> expected;
  std::size_t pending = 0;
};

Fed feed(std::size_t frameBytes, const std::vector<Fragment>& fragments) {
  FrameAssembler a(frameBytes);
  Fed r;
  std::uint8_t counter = 1;
  for (const Fragment& f : fragments) {
    std::vector<std::uint8_t> data(f.size);
    for (auto& b : data) {
      b = f.hole ? 0 : counter;
      counter = static_cast<std::uint8_t>(counter % 255 + 1);  // never 0, so holes stand out
    }
    r.expected.insert(r.expected.end(), data.begin(), data.end());
    const std::size_t whole = a.wholeBytes(f.size);
    EXPECT_EQ(whole % frameBytes, 0u);
    std::vector<std::byte> out(whole);
    a.add(f.hole ? nullptr : data.data(), f.size, whole == 0 ? nullptr : out.data());
    for (std::byte b : out) r.output.push_back(static_cast<std::uint8_t>(b));
  }
  r.pending = a.pending();
  r.expected.resize(r.expected.size() - r.pending);
  return r;
}

TEST(FrameAssemblerTest, PassesEveryByteOnInWholeFrames) {
  struct Case {
    const char* name;
    std::size_t frameBytes;
    std::vector<Fragment> fragments;
    std::size_t pending;
  };
  const Case cases[] = {
      {"aligned", 8, {{8}, {16}, {480 * 8}}, 0},
      {"split frame", 8, {{3}, {5}}, 0},
      {"ragged", 8, {{7}, {1}, {8}, {9}, {7}}, 0},
      {"byte by byte", 8, {{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}}, 1},
      {"hole", 8, {{12, true}, {4}}, 0},
      {"hole inside a frame", 8, {{2}, {6, true}, {8}, {3, true}}, 3},
      {"data after a partial hole", 8, {{5, true}, {11}}, 0},
      {"mono", 4, {{6}, {6}, {1}}, 1},
      {"empty fragment", 8, {{0}, {8}, {0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed r = feed(c.frameBytes, c.fragments);
    EXPECT_EQ(r.output, r.expected);
    EXPECT_EQ(r.pending, c.pending);
  }
}

TEST(FrameAssemblerTest, RandomFragmentsLoseNothing) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> size(0, 50);
  std::bernoulli_distribution hole(0.1);
  std::vector<Fragment> fragments;
  for (int i = 0; i < 2000; ++i) fragments.push_back({size(rng), hole(rng)});
  const Fed r = feed(8, fragments);
  EXPECT_EQ(r.output, r.expected);
  EXPECT_LT(r.pending, 8u);
}

TEST(FrameAssemblerTest, ResetDropsThePartialFrame) {
  FrameAssembler a(8);
  const std::uint8_t data[5] = {1, 2, 3, 4, 5};
  a.add(data, 5, nullptr);
  EXPECT_EQ(a.pending(), 5u);
  a.reset();
  EXPECT_EQ(a.pending(), 0u);
  EXPECT_EQ(a.wholeBytes(8), 8u);
}

TEST(AudioBlockPoolTest, ReleasedBlocksAreReusedUpToTheLimit) {
  auto pool = std::make_shared<AudioBlockPool>(2);
  auto a = pool->take(3840), b = pool->take(3840), c = pool->take(100);
  EXPECT_EQ(a->bytes.size(), 3840u);
  EXPECT_EQ(c->bytes.size(), 100u);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(pool->idle(), 0u);

  a.reset();
  EXPECT_EQ(pool->idle(), 1u);
  b.reset();
  c.reset();
  EXPECT_EQ(pool->idle(), 2u) << "keeps no more than its limit";

  // Reused blocks keep their storage (a new one would have just 960 bytes)
  // and take the size asked for.
  auto d = pool->take(960), e = pool->take(960);
  EXPECT_EQ(pool->idle(), 0u);
  for (const auto& block : {d, e}) {
    EXPECT_EQ(block->bytes.size(), 960u);
    EXPECT_GE(block->bytes.capacity(), 3840u);
  }
  auto f = pool->take(960);
  EXPECT_EQ(f->bytes.capacity(), 960u) << "a new block when none is idle";
}

TEST(AudioBlockPoolTest, BlocksMayOutliveThePoolAndComeBackFromOtherThreads) {
  auto pool = std::make_shared<AudioBlockPool>(8);
  std::vector<std::shared_ptr<AudioBlock>> blocks;
  for (int i = 0; i < 16; ++i) blocks.push_back(pool->take(64));
  std::thread t([held = std::vector(blocks.begin(), blocks.begin() + 8)]() mutable { held.clear(); });
  blocks.erase(blocks.begin(), blocks.begin() + 8);
  t.join();
  EXPECT_EQ(pool->idle(), 8u);
  pool.reset();
  // The other half is released after the pool is gone (ASan checks this).
  for (auto& b : blocks) b->bytes.assign(64, std::byte{1});
  blocks.clear();
}

}  // namespace
}  // namespace vesk::platform::pulse

#pragma once

// Helpers shared by the list tests: a memory-backed FILE*, an independent
// Base64 decoder, and a harness that runs the list command on the fake
// platform.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_env.h"
#include "exec/runtime.h"
#include "fake/fake_platform.h"
#include "list/list_command.h"

namespace vesk::list::testing {

// A FILE* whose bytes the test can read back.
class MemoryFile {
 public:
  MemoryFile() : file_(open_memstream(&data_, &size_)) {}
  ~MemoryFile() {
    std::fclose(file_);
    std::free(data_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::FILE* get() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// RFC 4648 decoding, written apart from the encoder under test; none for
// text that is not canonical padded Base64.
inline std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pads;
      } else if (pads > 0 || (v[k] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    const std::uint32_t bits = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | v[3];
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (pads < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (pads < 1) out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
}

// The fake platform, a runtime and memory streams, wired into a CommandEnv.
// The runtime is declared first so that the fake joins its completion
// threads before the pool goes away.
struct ListHarness {
  exec::Runtime runtime{2};
  fake::FakeCaptureService capture;
  fake::FakeMediaCodecs codecs;
  MemoryFile out;
  MemoryFile err;
  base::ProcessIO io;
  command::CommandEnv env{runtime, capture, codecs, io};

  ListHarness() {
    io.out = out.get();
    io.err = err.get();
    io.exit = [](int) { ADD_FAILURE() << "list must not end the process"; };
  }

  // Runs a task on the pool to its end and returns its result.
  template <class T>
  T runToEnd(asio::awaitable<T> task) {
    auto done = asio::co_spawn(runtime.pool(), std::move(task), asio::use_future);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not finish";
      std::abort();  // it still uses this harness
    }
    return done.get();
  }

  // Runs `list` to its end and returns what it wrote to out.
  std::string run() {
    runToEnd(runList(env));
    return out.text();
  }
};

}  // namespace vesk::list::testing

#pragma once

// The stream a Linux backend hands out for a filter it cannot capture (one
// that came from another service): outputs are accepted, the start fails
// with the reason, the stop completes at once.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/capture_service.h"

namespace vesk::platform::capture_core {

class RefusedStream final : public Stream {
 public:
  explicit RefusedStream(std::string reason) : reason_(std::move(reason)) {}
  std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput>, StreamOutputType,
                                       std::shared_ptr<exec::SerialQueue>) override {
    return std::nullopt;
  }
  void startCapture(CompletionWithError completion) override { completion(Error{reason_}); }
  void stopCapture(CompletionWithError completion) override { completion(std::nullopt); }
  // It never captures, so it never drops anything.
  StreamStatistics statistics() const override { return {}; }

 private:
  std::string reason_;
};

}  // namespace vesk::platform::capture_core

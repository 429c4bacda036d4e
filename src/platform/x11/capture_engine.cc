#include "platform/x11/capture_engine.h"

#include <optional>
#include <utility>

namespace vesk::platform::x11 {
namespace {

// Placeholder until the engine lands: a stream that refuses to start.
class PendingStream final : public Stream {
 public:
  std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput>, StreamOutputType,
                                       std::shared_ptr<exec::SerialQueue>) override {
    return std::nullopt;
  }
  void startCapture(CompletionWithError completion) override { completion(Error{"X11 capture is not available yet"}); }
  void stopCapture(CompletionWithError completion) override { completion(std::nullopt); }
};

}  // namespace

std::shared_ptr<Stream> makeX11Stream(std::string, std::shared_ptr<const X11ContentFilter>,
                                      const StreamConfiguration::Settings&, std::shared_ptr<StreamDelegate>) {
  return std::make_shared<PendingStream>();
}

Result<std::shared_ptr<const Image>> captureStillImage(const std::string&, const X11ContentFilter&,
                                                       const StreamConfiguration::Settings&) {
  return base::unexpected(Error{"X11 still images are not available yet"});
}

}  // namespace vesk::platform::x11

// Placeholder until the stream command lands.
#include "stream/stream_command.h"

namespace vesk::stream {
asio::awaitable<void> runStream(const base::CommandEnv&, std::string, std::uint64_t, std::int64_t, std::int64_t,
                                std::int64_t, bool) {
  co_return;
}
}  // namespace vesk::stream

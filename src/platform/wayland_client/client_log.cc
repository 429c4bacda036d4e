#include "platform/wayland_client/client_log.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <utility>

namespace vesk::platform::wayland_client {

namespace {

// Standard error carries status lines only. The handler takes no context,
// so each thread's messages are kept for that thread's next error text; a
// thread calls into the library for one connection at a time.
thread_local std::string tClientLog;
constexpr std::size_t kClientLogLimit = 2048;

void keepClientLog(const char* format, va_list args) {
  char line[512];
  const int n = std::vsnprintf(line, sizeof line, format, args);
  if (n <= 0) return;
  std::string_view text(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || tClientLog.size() + text.size() > kClientLogLimit) return;
  if (!tClientLog.empty()) tClientLog += "; ";
  tClientLog += text;
}

}  // namespace

void routeClientLog() { wl_log_set_handler_client(&keepClientLog); }

std::string takeClientLog() { return std::exchange(tClientLog, std::string()); }

}  // namespace vesk::platform::wayland_client

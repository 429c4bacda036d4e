/*
 * Keeps a small map of keys to tokens in one text file, a "key token" pair to a line. Nothing is
 * cached: a lookup and a store both read the whole file anew. A store changes the map in memory,
 * writes all of it to a temporary file beside the old one and renames that into place, so a reader
 * finds either the old contents or the new.
 */
#include "platform/pipewire/restore_tokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <sstream>

namespace vesk::platform::pipewire {

namespace {

constexpr const char* kFileName = "restore-tokens";
constexpr std::size_t kLongest = 256;

// Whitespace separates the words in the file, so a space or line break inside one would shift
// every pair after it.
bool plainWord(const std::string& s) {
  if (s.empty() || s.size() > kLongest) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
           c == '.' || c == '_';
  });
}

std::map<std::string, std::string> readAll(const std::string& path) {
  std::map<std::string, std::string> tokens;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return tokens;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The size is tested before appending, so the text can reach 1 MiB plus one buffer of 4096
    // bytes.
    if (n <= 0 || text.size() > 1 << 20) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::istringstream lines(text);
  std::string key;
  std::string token;
  while (lines >> key >> token) {
    // A key that occurs twice keeps its last token.
    if (plainWord(key) && plainWord(token)) tokens[key] = token;
  }
  return tokens;
}

// Makes each missing folder of `path` with mode 0700.
bool makeFolders(const std::string& path) {
  // For "/a/b" this makes "/a" at 2 and "/a/b" at 4; starting at 1 skips the empty name before the
  // leading slash.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> RestoreTokens::lookup(const std::string& key) const {
  if (directory_.empty()) return std::nullopt;
  const auto tokens = readAll(directory_ + "/" + kFileName);
  const auto it = tokens.find(key);
  if (it == tokens.end()) return std::nullopt;
  return it->second;
}

bool RestoreTokens::store(const std::string& key, const std::string& token) const {
  if (directory_.empty() || !plainWord(key) || (!token.empty() && !plainWord(token))) return false;
  const std::string path = directory_ + "/" + kFileName;
  auto tokens = readAll(path);
  if (token.empty()) {
    // An empty token removes the key; if it was absent, nothing is written.
    if (tokens.erase(key) == 0) return true;
  } else {
    tokens[key] = token;
  }
  if (!makeFolders(directory_)) return false;
  std::string text;
  for (const auto& [k, t] : tokens) text += k + " " + t + "\n";
  std::random_device random;
  const std::string temporary = path + "." + std::to_string(random()) + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that a crash cannot leave the final name on unwritten data.
  const bool ok = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace vesk::platform::pipewire

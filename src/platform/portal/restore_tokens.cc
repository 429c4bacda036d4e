#include "platform/portal/restore_tokens.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string_view>
#include <thread>

#include "base/random_number.h"
#include "base/unique_fd.h"

namespace vesk::platform::portal {

namespace {

constexpr const char* kFileName = "restore-tokens";
constexpr const char* kLockName = "restore-tokens.lock";
constexpr std::size_t kLongest = 256;
constexpr std::size_t kLargest = 1 << 20;  // more is no file of ours: the rest is not read
constexpr std::chrono::milliseconds kLockWait{3000};

using Tokens = std::map<std::string, std::string, std::less<>>;

bool plainWord(std::string_view s) {
  if (s.empty() || s.size() > kLongest) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
           c == '.' || c == '_';
  });
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The entries of the file's text: each line that is exactly a key and a
// token; any other line is passed over on its own.
Tokens parse(std::string_view text) {
  Tokens tokens;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    std::string_view words[3];
    std::size_t count = 0;
    while (count < 3) {
      const std::size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t stop = std::min(line.find_first_of(" \t\r"), line.size());
      words[count++] = line.substr(0, stop);
      line.remove_prefix(stop);
    }
    if (count == 2 && plainWord(words[0]) && isUuid(words[1])) {
      tokens.insert_or_assign(std::string(words[0]), std::string(words[1]));
    }
  }
  return tokens;
}

// The tokens of the file `name` (relative to `folder`, or a whole path with
// AT_FDCWD); none when it is missing, not a regular file or a link.
Tokens readTokens(int folder, const char* name) {
  // Non-blocking: a FIFO planted there must not hold the stream up.
  const base::UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text;
  char buffer[4096];
  while (text.size() < kLargest) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return parse(text);
}

// Makes each missing folder of `path` with mode 0700.
bool makeFolders(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The folder, made when missing and set to 0700 when it is wider; none when
// it cannot be made, opened or narrowed.
base::UniqueFd openFolder(const std::string& path) {
  if (!makeFolders(path)) return {};
  base::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!folder || ::fstat(folder.get(), &st) != 0) return {};
  if ((st.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) return {};
  return folder;
}

// The exclusive lock of the file's changes, held while the descriptor is
// open; none when it cannot be made or another process holds it too long.
base::UniqueFd takeLock(int folder) {
  base::UniqueFd lock(::openat(folder, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return {};
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return {};
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return lock;
}

bool writeTokens(int folder, const Tokens& tokens) {
  std::string text;
  for (const auto& [k, t] : tokens) text += k + " " + t + "\n";
  const std::string temporary = std::string(kFileName) + "." + std::to_string(base::randomNumber()) + ".new";
  base::UniqueFd fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool ok = written == text.size() && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!ok || ::renameat(folder, temporary.c_str(), folder, kFileName) != 0) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace

bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i])) return false;
  }
  return true;
}

std::optional<std::string> RestoreTokens::lookup(const std::string& key) const {
  if (directory_.empty()) return std::nullopt;
  const auto tokens = readTokens(AT_FDCWD, (directory_ + "/" + kFileName).c_str());
  const auto it = tokens.find(key);
  if (it == tokens.end()) return std::nullopt;
  return it->second;
}

bool RestoreTokens::canKeep() const {
  if (directory_.empty()) return false;
  const auto folder = openFolder(directory_);
  if (!folder || !takeLock(folder.get())) return false;
  struct stat st {};
  if (::fstatat(folder.get(), kFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // A link is replaced by the rename, never followed.
  return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

bool RestoreTokens::store(const std::string& key, const std::string& token) const {
  if (directory_.empty() || !plainWord(key) || (!token.empty() && !isUuid(token))) return false;
  if (token.empty() && !lookup(key)) return true;  // nothing to forget: no folder made, nothing written
  const auto folder = openFolder(directory_);
  if (!folder) return false;
  const auto lock = takeLock(folder.get());
  if (!lock) return false;
  auto tokens = readTokens(folder.get(), kFileName);
  if (token.empty()) {
    if (tokens.erase(key) == 0) return true;
  } else {
    const auto [it, added] = tokens.try_emplace(key, token);
    if (!added) {
      if (it->second == token) return true;
      it->second = token;
    }
  }
  return writeTokens(folder.get(), tokens);
}

}  // namespace vesk::platform::portal

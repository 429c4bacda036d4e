/*
 * Makes and removes a test's scratch folder. The constructor creates it under a unique name and
 * registers it for removal at process end. The destructor detaches the mounts below it before
 * deleting, since a mount still in place would keep the folder from being removed.
 */
#include "temp_dir.h"

#include "process.h"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vesk::e2e {

namespace {

// The mount points below `dir` in this process's mount table, deepest first.
std::vector<std::string> mountsBelow(const std::filesystem::path& dir) {
  const std::string prefix = dir.string() + "/";
  std::ifstream table("/proc/self/mounts");
  std::vector<std::string> found;
  std::string device, point, rest;
  while (table >> device >> point && std::getline(table, rest)) {
    if (point.compare(0, prefix.size(), prefix) == 0) found.push_back(point);
  }
  // A nested mount's path is longer than its parent's, so sorting by length detaches the inner
  // ones first.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return found;
}

}  // namespace

void removeFolderAndMounts(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  for (const std::string& point : mountsBelow(dir)) ::umount2(point.c_str(), MNT_DETACH);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "vesk-e2e-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
  }
  path_ = templ;
  removeWhenThisProcessEnds(path_);
}

// Leaves the source's path empty, which turns its destructor into a no-op.
TempDir::TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}

TempDir::~TempDir() { removeFolderAndMounts(path_); }

}  // namespace vesk::e2e

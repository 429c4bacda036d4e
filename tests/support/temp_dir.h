#pragma once

#include <filesystem>

namespace vesk::e2e {

// Detaches the mounts below `dir` (a test's service may leave one: the
// document portal's FUSE mount stays when the portal is killed, and would
// keep the folder on the machine for good), then removes it and everything
// in it. Nothing when it is not there.
void removeFolderAndMounts(const std::filesystem::path& dir);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the owner goes, or by the guardian when this process
// dies before that (see process.h). Move-only.
class TempDir {
 public:
  TempDir();  // throws std::runtime_error when it cannot be made
  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

}  // namespace vesk::e2e

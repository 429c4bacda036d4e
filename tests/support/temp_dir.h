#pragma once

#include <filesystem>

namespace vesk::e2e {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the owner goes. Move-only.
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

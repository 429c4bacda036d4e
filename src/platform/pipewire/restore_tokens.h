#pragma once

// The portal's restore tokens, kept so that streaming the same listed entry
// again asks the user no second time: one file, `restore-tokens`, in the
// user's state folder ($XDG_STATE_HOME/vesk-capture, made mode 0700), mode
// 0600, a line "<key> <token>" per entry and nothing else. A token is the
// portal's opaque handle of a choice the user made; the key names the listed
// entry it belongs to ("window:1").
//
// Threading: one process may hold several; each call reads or rewrites the
// whole file (replaced by a rename, so a reader never sees half of it).

#include <optional>
#include <string>

namespace vesk::platform::pipewire {

class RestoreTokens {
 public:
  // Tokens in `directory` (empty: none are kept, every lookup finds nothing).
  explicit RestoreTokens(std::string directory) : directory_(std::move(directory)) {}

  // The token kept for `key`, if any.
  std::optional<std::string> lookup(const std::string& key) const;

  // Keeps `token` for `key` (an empty token forgets the key). Keys and
  // tokens are plain words (letters, digits, '-', ':', '.', '_'; at most 256
  // characters): anything else is not kept. False when the file could not be
  // written.
  bool store(const std::string& key, const std::string& token) const;

 private:
  std::string directory_;
};

}  // namespace vesk::platform::pipewire

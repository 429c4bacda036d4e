#pragma once

// The portal's restore tokens, kept so that streaming the same listed entry
// again asks the user no second time: one file, `restore-tokens`, in the
// user's state folder ($XDG_STATE_HOME/vesk-capture, mode 0700), mode 0600,
// a line "<key> <token>" per entry and nothing else. A token is the portal's
// handle of a choice the user made, a UUID (the only form the portal
// accepts); the key names the listed entry it belongs to ("window:1").
//
// Nothing in the file is trusted: a line that is not a key and a UUID is
// skipped (the others still count) and dropped at the next rewrite.
//
// Threading: several processes may use one file at once. A change is read,
// changed and written under an exclusive lock (flock) on `restore-tokens.lock`
// beside the file, so two choices finishing together both stay; the file is
// replaced by a rename, so a reader never sees half of it.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform::portal {

class RestoreTokens {
 public:
  // Tokens in `directory` (empty: none are kept, every lookup finds nothing).
  explicit RestoreTokens(std::string directory) : directory_(std::move(directory)) {}

  // The token kept for `key`, if the file has a well-formed line for it.
  std::optional<std::string> lookup(const std::string& key) const;

  // Whether a choice can be kept here: the folder is there or can be made
  // (and is set to 0700), its lock can be made and taken, and the file's
  // place holds no directory or other non-file. Changes nothing in the file.
  bool canKeep() const;

  // Keeps `token` for `key` (an empty token forgets the key). Keys are plain
  // words (letters, digits, '-', ':', '.', '_'; at most 256 characters) and
  // tokens UUIDs: anything else is not kept. Forgetting a key that is not
  // kept, or keeping the token already kept, writes nothing. Makes the
  // folder (0700) when missing and sets an existing one to 0700. Waits at
  // most 3 s for another process's lock. False when the file could not
  // be written.
  bool store(const std::string& key, const std::string& token) const;

 private:
  std::string directory_;
};

// Whether `text` is a UUID in its usual form (8-4-4-4-12 hexadecimal digits).
bool isUuid(std::string_view text);

}  // namespace vesk::platform::portal

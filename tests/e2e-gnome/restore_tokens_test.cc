// The restore-token file on its own: what is read from it, what is written,
// the folder's mode, and two processes changing it at once.
#include "platform/portal/restore_tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "files.h"
#include "temp_dir.h"

namespace vesk::e2e::gnome {
namespace {

using platform::portal::isUuid;
using platform::portal::RestoreTokens;

// The two tokens differ in letter case, so isUuid has to accept hex digits of both cases. The
// tests compare tokens exactly, so a token must also come back in the case it was written in.
constexpr const char* kA = "5f0c6a8e-2d3b-4c1e-9a7f-0b1c2d3e4f50";
constexpr const char* kB = "0B1C2D3E-4F50-4C1E-9A7F-5F0C6A8E2D3B";

// The members are initialised in the order they are declared, and each builds on those above it,
// so the order must stay. At first path and file are only names; a test that needs them on disk
// calls write() or creates them itself.
struct Folder {
  TempDir temp;
  std::filesystem::path path = temp / "state" / "vesk-capture";
  std::filesystem::path file = path / "restore-tokens";
  RestoreTokens tokens{path.string()};

  // Writes the text directly, past RestoreTokens, so a test can plant lines that store() would
  // refuse.
  void write(const std::string& text) {
    std::filesystem::create_directories(path);
    writeFile(file, text);
  }
  std::string text() const { return readFile(file); }
};

TEST(RestoreTokens, OnlyUuidsInTheUsualFormAreTokens) {
  for (const char* good : {kA, kB, "00000000-0000-0000-0000-000000000000"}) EXPECT_TRUE(isUuid(good)) << good;
  // The last three are 36 characters long like a real UUID, so a check of the length alone would
  // pass them: one has its first hyphen moved to the end, one has a g among the digits, one gives
  // up two digits for braces.
  for (const char* bad : {"", "not-a-uuid", "5f0c6a8e-2d3b-4c1e-9a7f-0b1c2d3e4f5",  // one digit short
                          "5f0c6a8e-2d3b-4c1e-9a7f-0b1c2d3e4f500",                  // one too many
                          "5f0c6a8e2d3b-4c1e-9a7f-0b1c2d3e4f50-", "5f0c6a8e-2d3b-4c1e-9a7f-0b1c2d3e4g50",
                          "{5f0c6a8e-2d3b-4c1e-9a7f-0b1c2d3e4f}"}) {
    EXPECT_FALSE(isUuid(bad)) << bad;
  }
}

// Each line stands alone: a malformed one is passed over and costs no other
// entry, and a token that is no UUID is no token.
TEST(RestoreTokens, EachWellFormedLineIsReadAndEveryOtherSkipped) {
  // window and display are what the two lookups must return; nullopt means that no token is found.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> window, display;
  };
  const std::string a = kA;
  const std::string b = kB;
  // The cases put the damage before, between and inside entries to show that it costs only its own
  // line. The NUL is added as a std::string of length one, because a literal would end at it. A
  // reader that cut the line at the NUL would find a valid kA there, so expecting nullopt rules
  // that out.
  const Case cases[] = {
      {"two entries", "window:1 " + a + "\ndisplay:1 " + b + "\n", a, b},
      {"a stray word between them", "window:1 " + a + "\nstray\ndisplay:1 " + b + "\n", a, b},
      {"a stray word before them", "stray\nwindow:1 " + a + "\ndisplay:1 " + b + "\n", a, b},
      {"a line of three words", "window:1 " + a + " extra\ndisplay:1 " + b + "\n", std::nullopt, b},
      {"a token that is no UUID", "window:1 not-a-uuid\ndisplay:1 " + b + "\n", std::nullopt, b},
      {"a token one digit short", "window:1 " + a.substr(1) + "\ndisplay:1 " + b + "\n", std::nullopt, b},
      {"a key of other characters", "win/dow:1 " + a + "\nwindow:1 " + b + "\n", b, std::nullopt},
      {"no line feed at the end", "display:1 " + b + "\nwindow:1 " + a, a, b},
      {"carriage returns and blanks", "  window:1\t" + a + "\r\n\r\n\ndisplay:1 " + b + "  \n", a, b},
      {"a NUL inside a line", std::string("window:1 ") + a + std::string(1, '\0') + "x\ndisplay:1 " + b + "\n",
       std::nullopt, b},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    f.write(c.text);
    EXPECT_EQ(f.tokens.lookup("window:1"), c.window);
    EXPECT_EQ(f.tokens.lookup("display:1"), c.display);
  }
}

// The bogus window:1 line counts as malformed, so store() has no old entry to replace. The stray
// line goes in the same rewrite, which leaves exactly the two valid entries.
TEST(RestoreTokens, AStoredTokenIsKeptWithTheOthersAndTheMalformedLinesDropped) {
  Folder f;
  f.write("stray\ndisplay:1 " + std::string(kB) + "\nwindow:1 bogus\n");
  ASSERT_TRUE(f.tokens.store("window:1", kA));
  EXPECT_EQ(f.text(), "display:1 " + std::string(kB) + "\nwindow:1 " + kA + "\n");
  EXPECT_EQ(f.tokens.lookup("window:1"), kA);
  struct stat st {};
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  // The mask drops the file-type bits that stat also puts in st_mode; what remains lets only the
  // owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Forgetting one keeps the other.
  ASSERT_TRUE(f.tokens.store("display:1", ""));
  EXPECT_EQ(f.text(), "window:1 " + std::string(kA) + "\n");
  EXPECT_FALSE(f.tokens.lookup("display:1"));
}

TEST(RestoreTokens, WhatIsNoKeyOrNoUuidIsNeverWritten) {
  Folder f;
  f.write("window:1 " + std::string(kA) + "\n");
  EXPECT_FALSE(f.tokens.store("window:1", "not-a-uuid"));
  // Written as it is, this value would end its line early and begin another one for display:1. The
  // key with a blank in the next call would likewise make a line of three words, which the reader
  // skips.
  EXPECT_FALSE(f.tokens.store("window:1", std::string(kA) + "\ndisplay:1"));
  EXPECT_FALSE(f.tokens.store("win dow", kB));
  EXPECT_FALSE(f.tokens.store("", kB));
  EXPECT_EQ(f.text(), "window:1 " + std::string(kA) + "\n");
}

// A file that needs no change is left as it is: neither rewritten (its
// lines, the malformed ones too, and its inode stay) nor a folder made.
TEST(RestoreTokens, ForgettingWhatIsNotKeptOrKeepingWhatIsWritesNothing) {
  Folder f;
  // The stray line is a marker: a rewrite would drop it, as the storing test above shows, so the
  // unchanged text proves that none took place. The inode check also catches a file replaced by
  // one with the same text.
  const std::string text = "stray line\nwindow:1 " + std::string(kA) + "\n";
  f.write(text);
  struct stat before {};
  ASSERT_EQ(::stat(f.file.c_str(), &before), 0);
  // Having nothing to do counts as success, so both calls return true.
  EXPECT_TRUE(f.tokens.store("display:1", ""));
  EXPECT_TRUE(f.tokens.store("window:1", kA));
  struct stat after {};
  ASSERT_EQ(::stat(f.file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(f.text(), text);

  Folder none;
  EXPECT_TRUE(none.tokens.store("window:1", ""));
  EXPECT_FALSE(std::filesystem::exists(none.path));
}

TEST(RestoreTokens, TheFolderIsMadeOrSetTo0700) {
  Folder made;
  ASSERT_TRUE(made.tokens.store("window:1", kA));
  struct stat st {};
  ASSERT_EQ(::stat(made.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Either call must narrow an existing folder, so each gets a fresh one. The mode is set with
  // chmod because what create_directories leaves depends on the umask.
  for (const bool storing : {true, false}) {
    SCOPED_TRACE(storing ? "store" : "canKeep");
    Folder wide;
    std::filesystem::create_directories(wide.path);
    ASSERT_EQ(::chmod(wide.path.c_str(), 0755), 0);
    ASSERT_TRUE(storing ? wide.tokens.store("window:1", kA) : wide.tokens.canKeep());
    ASSERT_EQ(::stat(wide.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// Where the file cannot be written the choice cannot be kept, and the
// service can tell before it asks the user.
TEST(RestoreTokens, AFolderThatCannotHoldTheFileCannotKeepAChoice) {
  Folder usable;
  EXPECT_TRUE(usable.tokens.canKeep());
  EXPECT_FALSE(std::filesystem::exists(usable.file)) << "canKeep writes no file";

  // A directory stands where the file should be. Both calls must fail, and the directory must
  // still be there afterwards.
  Folder directory;
  std::filesystem::create_directories(directory.file);
  EXPECT_FALSE(directory.tokens.canKeep());
  EXPECT_FALSE(directory.tokens.store("window:1", kA));
  EXPECT_TRUE(std::filesystem::is_directory(directory.file));

  // Here the parent exists but the folder's own name is taken by a plain file, so no folder can be
  // made.
  Folder plainFile;
  std::filesystem::create_directories(plainFile.path.parent_path());
  writeFile(plainFile.path, "not a folder");
  EXPECT_FALSE(plainFile.tokens.canKeep());
  EXPECT_FALSE(plainFile.tokens.store("window:1", kA));

  const RestoreTokens nowhere("");
  EXPECT_FALSE(nowhere.canKeep());
  EXPECT_FALSE(nowhere.store("window:1", kA));
  EXPECT_FALSE(nowhere.lookup("window:1"));
}

// Two processes finishing their choices at the same time: every token stays.
TEST(RestoreTokens, TwoProcessesWritingAtOnceLoseNoToken) {
  // Each child gets its own copy of this object after fork, so the two writers share nothing but
  // the files on disk.
  Folder f;
  constexpr int kEach = 60;
  // Builds a distinct valid UUID for each pair: writer 1 with i 10 gives
  // 00000001-0000-4000-8000-00000000000a, 36 characters and the closing NUL in a buffer of 40.
  auto uuid = [](int writer, int i) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", writer, i);
    return std::string(text);
  };
  pid_t children[2];
  for (int writer = 0; writer < 2; ++writer) {
    children[writer] = ::fork();
    ASSERT_GE(children[writer], 0);
    // The child must leave through _exit: returning would run Folder's destructor in the child and
    // carry on with the test run there.
    if (children[writer] == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        // store() stands left of the &&, so it is still called after an earlier failure and every
        // key is attempted.
        ok = f.tokens.store("w" + std::to_string(writer) + ":" + std::to_string(i), uuid(writer, i)) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
  }
  // Both writers must have ended before the file is read, or entries still to come would count as
  // missing.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed to store: " << status;
  }
  // Counts over all 120 keys, so a loss shows as one figure. A writer that read the file before
  // the other's change and replaced it afterwards would drop that entry and raise the count.
  int missing = 0;
  for (int writer = 0; writer < 2; ++writer) {
    for (int i = 0; i < kEach; ++i) {
      missing += f.tokens.lookup("w" + std::to_string(writer) + ":" + std::to_string(i)) == uuid(writer, i) ? 0 : 1;
    }
  }
  EXPECT_EQ(missing, 0);
}

}  // namespace
}  // namespace vesk::e2e::gnome

#pragma once

// Whole files for the test harness: the servers' configuration files it
// writes, and the logs it shows when a server does not start.

#include <filesystem>
#include <string>

namespace vesk::e2e {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);
// Replaces the file with `text`; throws std::runtime_error when it cannot.
void writeFile(const std::filesystem::path& p, const std::string& text);
// Throws std::runtime_error with `what` and the log's contents.
[[noreturn]] void failWithLog(const std::string& what, const std::filesystem::path& log);

}  // namespace vesk::e2e

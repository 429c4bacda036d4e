/*
 * Moves whole files between disk and strings in binary mode, so no byte is translated; failWithLog
 * builds on readFile, so an unreadable log leaves the text empty and `what` still reaches the
 * caller.
 */
#include "files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vesk::e2e {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

void failWithLog(const std::string& what, const std::filesystem::path& log) {
  throw std::runtime_error(what + "\n--- " + log.string() + ":\n" + readFile(log));
}

}  // namespace vesk::e2e

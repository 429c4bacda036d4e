#include "stream/status_line.h"

namespace vesk::stream {

std::string statusLine(std::string_view prefix, std::string_view detail) {
  std::string line;
  line.reserve(prefix.size() + detail.size() + 1);
  line.append(prefix);
  for (char c : detail) line.push_back(c == '\n' || c == '\r' || c == '\0' ? ' ' : c);
  line.push_back('\n');
  return line;
}

void writeStatusLine(std::FILE* err, const std::string& line) {
  std::fputs(line.c_str(), err);
  std::fflush(err);
}

}  // namespace vesk::stream

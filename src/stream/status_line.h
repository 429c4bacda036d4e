#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace vesk::stream {

// prefix + detail + "\n" as one status line. Hosts read standard error line
// by line, so line breaks inside detail (a service's error text) become
// spaces: a description must never pass for a line of its own, such as a
// READY line. NUL bytes become spaces too, since fputs would end the line at
// the first one and drop its newline.
std::string statusLine(std::string_view prefix, std::string_view detail);

// Writes the line with one fputs and flushes it, so that it is never held
// back in a buffer of the stream.
void writeStatusLine(std::FILE* err, const std::string& line);

}  // namespace vesk::stream

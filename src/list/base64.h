#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vesk::list {

// The Base64 text of `bytes` (RFC 4648 standard alphabet, "=" padding, no
// line breaks). Its length is 4 * ceil(size / 3).
std::string base64Encode(std::span<const std::uint8_t> bytes);

}  // namespace vesk::list

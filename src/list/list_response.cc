#include "list/list_response.h"

#include <nlohmann/json.hpp>

namespace vesk::list {

namespace {

using Json = nlohmann::ordered_json;  // keeps members in insertion (= field) order

Json toJson(const SourceItem& item) {
  Json j = Json::object();
  j["id"] = item.id;  // stored as an unsigned number: written without sign up to 2^64-1
  j["kind"] = item.kind;
  j["title"] = item.title;
  j["app"] = item.app;
  j["width"] = item.width;
  j["height"] = item.height;
  j["thumb"] = item.thumb;
  return j;
}

Json toJson(const ListResponse& response) {
  Json sources = Json::array();
  for (const auto& item : response.sources) sources.push_back(toJson(item));
  Json j = Json::object();
  j["ok"] = response.ok;
  j["permissionDenied"] = response.permissionDenied;
  j["error"] = response.error;
  j["sources"] = std::move(sources);
  return j;
}

}  // namespace

void printFallbackLine(std::FILE* out) {
  std::fwrite(kFallbackLine.data(), 1, kFallbackLine.size(), out);
  std::fputc('\n', out);
}

void printJSON(const ListResponse& response, std::FILE* out) {
  // The host reads exactly one JSON line, whatever happened. Titles and error
  // texts come from other programs and need not be valid UTF-8; the strict
  // error handler makes dump() throw (type_error 316) on such text instead of
  // emitting a line no JSON reader accepts, so every text that reaches `out`
  // is valid UTF-8. That failure, and running out of memory while encoding,
  // end in the fixed fallback line, which is always well-formed.
  std::string line;
  try {
    // Compact, no key sorting, non-ASCII written as UTF-8; the library never
    // escapes "/".
    line = toJson(response).dump(-1, ' ', false, Json::error_handler_t::strict);
    line.push_back('\n');
  } catch (...) {
    printFallbackLine(out);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), out);
}

}  // namespace vesk::list

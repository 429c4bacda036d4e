// The manual page is what a user of the installed tool reads: every
// environment variable the tool knows is in its ENVIRONMENT section.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cli/extensions.h"

namespace vesk::cli {
namespace {

std::string environmentSection() {
  std::ifstream f(VESK_MANUAL_PAGE);
  std::stringstream text;
  text << f.rdbuf();
  const std::string page = text.str();
  const std::size_t start = page.find("\n.SH ENVIRONMENT\n");
  if (start == std::string::npos) return "";
  return page.substr(start, page.find("\n.SH ", start + 1) - start);
}

TEST(ManualPageTest, DocumentsEveryVariableOfTheTool) {
  const std::string section = environmentSection();
  ASSERT_NE(section, "") << VESK_MANUAL_PAGE << " has no ENVIRONMENT section";
  for (const ExtensionVariable& v : extensionVariables()) {
    EXPECT_NE(section.find(v.name), std::string::npos) << v.name << " is not in the manual page's ENVIRONMENT";
  }
}

}  // namespace
}  // namespace vesk::cli

// The manual page is what a user of the installed tool reads: its
// ENVIRONMENT section names exactly the variables the tool reads (the
// session's, from the composition root's table, and the tool's own, from the
// extension table), and nothing in src/ reads the environment around those
// two tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/extension_variables.h"
#include "platform/linux_platform/session_environment.h"

namespace vesk::cli {
namespace {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

std::string section(const std::string& name) {
  const std::string page = fileText(VESK_MANUAL_PAGE);
  const std::size_t start = page.find("\n.SH " + name + "\n");
  if (start == std::string::npos) return "";
  return page.substr(start, page.find("\n.SH ", start + 1) - start);
}

// The variables an entry of the section is about: the upper-case names on the
// line after each .TP (".BR XAUTHORITY \", \" HOME" names two).
std::set<std::string> documentedVariables(const std::string& environment) {
  std::set<std::string> names;
  std::istringstream lines(environment);
  std::string line;
  bool heading = false;
  const std::regex name(R"(\b[A-Z][A-Z0-9_]{3,}\b)");
  while (std::getline(lines, line)) {
    if (heading) {
      for (std::sregex_iterator it(line.begin(), line.end(), name), end; it != end; ++it) names.insert(it->str());
    }
    heading = line == ".TP";
  }
  return names;
}

std::set<std::string> variablesTheToolReads() {
  std::set<std::string> names;
  for (const platform::SessionVariable& v : platform::kSessionVariables) names.emplace(v.name);
  for (const ExtensionVariable& v : extensionVariables()) names.emplace(v.name);
  return names;
}

TEST(ManualPageTest, EnvironmentNamesExactlyTheVariablesTheToolReads) {
  const std::string environment = section("ENVIRONMENT");
  ASSERT_NE(environment, "") << VESK_MANUAL_PAGE << " has no ENVIRONMENT section";
  const std::set<std::string> documented = documentedVariables(environment);
  for (const std::string& name : variablesTheToolReads()) {
    EXPECT_TRUE(documented.contains(name)) << name << " is not an entry of the manual page's ENVIRONMENT";
  }
  for (const std::string& name : documented) {
    EXPECT_TRUE(variablesTheToolReads().contains(name))
        << name << " is in the manual page's ENVIRONMENT but in neither table of variables the tool reads";
  }
}

TEST(ManualPageTest, DescribesEveryDesktopAndNamesTheRestoreTokenFile) {
  const std::string description = section("DESCRIPTION");
  for (const char* word : {"X11", "wlroots", "GNOME", "ScreenCast portal", "PipeWire"}) {
    EXPECT_NE(description.find(word), std::string::npos) << "DESCRIPTION does not mention " << word;
  }
  const std::string files = section("FILES");
  ASSERT_NE(files, "") << VESK_MANUAL_PAGE << " has no FILES section";
  EXPECT_NE(files.find("vesk-capture/restore-tokens"), std::string::npos) << files;
  EXPECT_NE(files.find("XDG_STATE_HOME"), std::string::npos) << files;
}

// Code outside the two tables' readers that reads the environment, so that a
// variable read there would escape the page: getenv and its kin, environ, and
// GLib's calls that look at XDG_* or HOME themselves. Comments are left out.
TEST(ManualPageTest, NothingInTheSourcesReadsTheEnvironmentAroundTheTables) {
  const std::regex read(
      R"(\b(getenv|secure_getenv|environ|g_getenv|g_get_environ|g_environ_getenv|g_get_home_dir|g_get_user_[a-z_]+_dir|g_get_system_[a-z_]+_dirs)\b)");
  // The only reads: the composition root's one reader (of the session
  // table's names), and main's list of entries for the extension table.
  const std::set<std::string> allowed = {"platform/linux_platform/linux_platform.cc", "cli/main.cc"};
  std::vector<std::string> found;
  std::size_t rootReads = 0;
  const std::filesystem::path src(VESK_SOURCE_DIR);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h" && ext != ".c")) continue;
    const std::string relative = entry.path().lexically_relative(src).generic_string();
    std::istringstream lines(fileText(entry.path()));
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
      const std::string code = line.substr(0, line.find("//"));
      if (!std::regex_search(code, read)) continue;
      if (!allowed.contains(relative)) found.push_back(relative + ":" + std::to_string(number) + ": " + line);
      if (relative == "platform/linux_platform/linux_platform.cc") ++rootReads;
    }
  }
  EXPECT_TRUE(found.empty()) << "environment read outside the composition root's table:\n"
                             << [&] {
                                  std::string all;
                                  for (const std::string& f : found) all += f + "\n";
                                  return all;
                                }();
  EXPECT_EQ(rootReads, 1u) << "the composition root reads the environment in one place, through SessionVariableName";
}

}  // namespace
}  // namespace vesk::cli

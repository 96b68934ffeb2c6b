#include "entry/entry.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qorv::entry {
namespace {

TEST(EntryTest, BuildNumberParsing) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1", 1}, {"007", 7}, {"12a", 0}, {"", 0}, {" 1", 0}, {"-1", 0}, {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0}};
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseBuildNumber(text), want) << text;
}

TEST(EntryTest, DataDirectoryRule) {
  ::setenv("HOME", "/home/tester", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("QORVS_DATA_DIR", "/srv/qorv", 1);
  EXPECT_EQ(DataDir(), "/srv/qorv");
  ::setenv("QORVS_DATA_DIR", "", 1);  // empty counts as unset
  EXPECT_EQ(DataDir(), "/home/tester/.config/QorvsVPN");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(DataDir(), "/cfg/QorvsVPN");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(DataDir(), "/home/tester/.config/QorvsVPN");
}

TEST(EntryTest, ClientConfigOfThisBuild) {
  const api::Config c = ClientConfig({"1.1.0", "12", "https://a.example/v1/mobile/", ""});
  EXPECT_EQ(c.userAgent, "QorvsVPN-Windows/1.1.0");
  EXPECT_EQ(c.appBuild, 12);
  EXPECT_EQ(c.platform, "windows");
  EXPECT_EQ(c.directURL, "");
  EXPECT_EQ(ThisBuild().version, "1.1.0");
}

}  // namespace
}  // namespace qorv::entry

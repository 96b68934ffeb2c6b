#include "shell/assets.h"

#include <gtest/gtest.h>

#include "embedded/pages.h"

namespace qorv::shell {
namespace {

TEST(Assets, OnlyTheAssetOriginIsOurs) {
  const std::pair<std::string_view, bool> cases[] = {
      {"qorv://app/index.html", true},
      {"qorv://app/screens/home.js?x=1", true},
      {"qorv://app", true},
      {"qorv://app.evil/index.html", false},
      {"qorv://appx/", false},
      {"qorv://other/", false},
      {"https://app/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [uri, ours] : cases) EXPECT_EQ(IsAssetURI(uri), ours) << uri;
}

TEST(Assets, LookupFindsFilesAndRefusesEscapes) {
  static const embedded::File kFiles[] = {
      {"a/b.css", "css"},
      {"index.html", "<html>"},
      {"main.js", "js"},
  };
  const AssetLookup find = EmbeddedLookup(kFiles);
  struct Case {
    std::string_view path;
    std::optional<std::string_view> data;
  };
  const Case cases[] = {
      {"", "<html>"},  {"/", "<html>"},      {"/index.html", "<html>"}, {"a/b.css", "css"},
      {"main.js", "js"}, {"missing.js", std::nullopt}, {"a/../main.js", std::nullopt},
      {"./main.js", std::nullopt}, {"a//b.css", std::nullopt}, {"a\\b.css", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = find(c.path);
    EXPECT_EQ(got.has_value(), c.data.has_value()) << c.path;
    if (got && c.data) {
      EXPECT_EQ(got->data, *c.data) << c.path;
    }
  }
  EXPECT_EQ(find("a/b.css")->mimeType, "text/css; charset=utf-8");
  // The table this build embeds has a start page.
  EXPECT_TRUE(EmbeddedLookup(embedded::pages())("index.html").has_value());
}

}  // namespace
}  // namespace qorv::shell

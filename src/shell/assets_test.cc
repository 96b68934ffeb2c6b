/*
 * Checks which addresses belong to an asset origin, which path each one yields and which file that
 * path finds, first with a small table and then with the embedded pages. A second group checks the
 * runtime messages in Russian and English. The address tables include near misses, where the
 * origin is only the beginning of a longer host or is followed by a port or "@".
 */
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

TEST(Assets, WebView2OriginAndThePathItAsksFor) {
  // An empty path means the origin's root, which the lookup turns into the start page; nullopt
  // means a foreign address. The two must stay distinct.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"https://app.qorv.invalid/index.html", "index.html"},
      {"https://app.qorv.invalid/", ""},
      {"https://app.qorv.invalid", ""},
      {"https://app.qorv.invalid/screens/home.js?v=2#top", "screens/home.js"},
      {"https://app.qorv.invalid/i18n/ru.json#x?y", "i18n/ru.json"},
      {"https://app.qorv.invalid.evil.com/index.html", std::nullopt},
      {"https://app.qorv.invalid:8443/index.html", std::nullopt},
      {"https://app.qorv.invalid@evil.com/", std::nullopt},
      {"http://app.qorv.invalid/index.html", std::nullopt},
      {"qorv://app/index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [uri, path] : cases) {
    EXPECT_EQ(AssetPathOf(uri, kWebView2Origin), path) << uri;
    // Both functions must agree on every address, or navigation and file serving would follow
    // different rules.
    EXPECT_EQ(IsAssetURI(uri, kWebView2Origin), path.has_value()) << uri;
  }
  // The path goes through the same lookup as the WebKit host's.
  auto page = EmbeddedPages()(*AssetPathOf(kWebView2StartURI, kWebView2Origin));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->mimeType, "text/html; charset=utf-8");
}

TEST(Assets, LookupFindsFilesAndRefusesEscapes) {
  // Kept in path order because the lookup uses binary search, and a misplaced entry could be
  // missed. A new file must go in at its sorted position.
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
  // "a/../main.js" would reach an existing file if it were normalised, but dotted and empty
  // segments are refused, not resolved.
  const Case cases[] = {
      {"", "<html>"},  {"/", "<html>"},      {"/index.html", "<html>"}, {"a/b.css", "css"},
      {"main.js", "js"}, {"missing.js", std::nullopt}, {"a/../main.js", std::nullopt},
      {"./main.js", std::nullopt}, {"a//b.css", std::nullopt}, {"a\\b.css", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = find(c.path);
    // Presence is compared first, so a mismatch is reported without reading an empty optional.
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

namespace qorv::shell {
namespace {

TEST(RuntimeTexts, RussianForRussianAndEnglishForEveryOtherLanguage) {
  const RuntimeTexts ru = RuntimeTextsFor("ru");
  EXPECT_EQ(ru.mustInstall, "Для работы Qorv VPN нужен компонент Microsoft Edge WebView2.");
  EXPECT_EQ(ru.notInstalled, "WebView2 не установлен");
  EXPECT_EQ(ru.processCrashed, "Процесс WebView2 завершился с ошибкой.");
  // "RU" gets English because the language is matched in lower case only.
  for (std::string_view lang : {"en", "de", "", "RU"}) {
    const RuntimeTexts t = RuntimeTextsFor(lang);
    EXPECT_EQ(t.notInstalled, "WebView2 is not installed") << lang;
    // Goes through the texts by pointer, so that one left empty or in Russian is caught. A newly
    // added text must be listed here to be covered.
    for (const std::string* text : {&t.mustInstall, &t.mustUpdate, &t.titleMissing, &t.notInstalled, &t.titleError,
                                    &t.openDownloadPage, &t.processCrashed}) {
      EXPECT_FALSE(text->empty()) << lang;
      EXPECT_EQ(text->find("Для"), std::string::npos) << lang;
    }
  }
  // A host built without a language still has something to say.
  EXPECT_FALSE(HostOptions{}.runtimeTexts.notInstalled.empty());
}

}  // namespace
}  // namespace qorv::shell

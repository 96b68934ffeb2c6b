/*
 * Checks the plural rules, the lookup with its fallbacks and substitution, and the language tables
 * themselves. The first tests compare fixed inputs with exact results. The table tests then walk
 * every language and hold it to the English table: the same shared keys, the same placeholders and
 * the plural forms its rule needs. Adding a key or a language therefore means updating the counts
 * and lists here as well.
 */
#include <gtest/gtest.h>

#include <set>

#include "l10n/l10n.h"

namespace qorv::l10n {
namespace {

// Covers the edges of each rule, such as 11 to 14 in the Slavic group and 19, 20, 101 and 120 in
// Romanian. Negative numbers are pinned too: -1 is not "one" in any language. "e", "eng" and the
// empty code are not two characters long and take the same rule as English.
TEST(PluralFormTest, RulesOfAllFourteenLanguages) {
  struct Case {
    std::vector<std::string> langs;
    std::vector<std::pair<std::int64_t, std::string_view>> forms;
  };
  const Case cases[] = {
      {{"ru", "be", "uk"},
       {{1, "one"}, {21, "one"}, {101, "one"}, {2, "few"}, {4, "few"}, {22, "few"}, {104, "few"}, {0, "many"},
        {5, "many"}, {11, "many"}, {12, "many"}, {14, "many"}, {20, "many"}, {112, "many"}, {111, "many"},
        {-1, "many"}, {-2, "many"}, {-21, "many"}}},
      {{"ro"},
       {{1, "one"}, {0, "few"}, {2, "few"}, {19, "few"}, {101, "few"}, {119, "few"}, {20, "other"}, {100, "other"},
        {120, "other"}, {-1, "other"}, {-5, "other"}}},
      {{"hy"}, {{0, "one"}, {1, "one"}, {2, "other"}, {-1, "other"}}},
      {{"zh"}, {{0, "other"}, {1, "other"}, {2, "other"}}},
      {{"en", "az", "ka", "kk", "ky", "tg", "tk", "uz", "xx", "e", "eng", ""},
       {{1, "one"}, {0, "other"}, {2, "other"}, {21, "other"}, {-1, "other"}}},
  };
  for (const Case& c : cases) {
    for (const auto& lang : c.langs) {
      for (auto [n, want] : c.forms) EXPECT_EQ(pluralForm(lang, n), want) << lang << " " << n;
    }
  }
}

// Runs the whole path from number to form to text. For "fr" and 1 the form is "one", but there is
// no French table, so T supplies the English ".other" text and the result reads "1 days left".
TEST(PluralTest, PicksTheFormAndPutsInTheNumber) {
  struct Case {
    std::string lang, base;
    std::int64_t n;
    std::string want;
  };
  const Case cases[] = {
      {"ru", "minutes", 1, "1 минута"},     {"ru", "minutes", 21, "21 минута"},  {"ru", "minutes", 2, "2 минуты"},
      {"ru", "minutes", 22, "22 минуты"},   {"ru", "minutes", 0, "0 минут"},     {"ru", "minutes", 5, "5 минут"},
      {"ru", "minutes", 11, "11 минут"},    {"ru", "minutes", 112, "112 минут"}, {"ru", "minutes", -3, "-3 минут"},
      {"en", "minutes", 1, "1 minute"},     {"en", "minutes", 0, "0 minutes"},   {"en", "minutes", 15, "15 minutes"},
      {"ro", "minutes", 1, "1 minut"},      {"ro", "minutes", 0, "0 minute"},    {"ro", "minutes", 2, "2 minute"},
      {"ro", "minutes", 101, "101 minute"}, {"ro", "minutes", 20, "20 de minute"},
      {"hy", "minutes", 0, "0 րոպե"},       {"zh", "minutes", 1, "1 分钟"},
      {"uk", "minutes", 3, "3 хвилини"},    {"be", "minutes", 7, "7 хвілін"},
      {"ru", "notify.expiryDays", 3, "Осталось 3 дня. Продлите подписку, чтобы VPN не отключился"},
      {"ru", "notify.expiryDays", 5, "Осталось 5 дней. Продлите подписку, чтобы VPN не отключился"},
      {"en", "notify.expiryDays", 1, "1 day left. Renew so the VPN keeps working"},
      // A language without a table always gets the English ".other" text.
      {"xx", "minutes", 1, "1 minutes"},    {"fr", "notify.expiryDays", 1, "1 days left. Renew so the VPN keeps working"},
      // A base that no table knows comes back as its ".other" key.
      {"en", "hours", 2, "hours.other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Plural(c.lang, c.base, c.n), c.want) << c.lang << " " << c.base << " " << c.n;
  }
}

TEST(TTest, LooksUpFallsBackAndSubstitutes) {
  EXPECT_EQ(T("en", "notify.restoredBody", {"location", "Amsterdam"}), "Connection restored: Amsterdam");
  EXPECT_EQ(T("en", "notify.restoredBody"), "Connection restored: {location}");
  EXPECT_EQ(T("ru", "tray.pausedUntil", {"time", "14:05"}), " — пауза до 14:05");
  // German has no table, so the English text is used.
  EXPECT_EQ(T("de", "tray.quit"), "Quit");
  // Pairs run in order, each on the result of the one before; a lone trailing
  // name is ignored; values go in unescaped.
  EXPECT_EQ(T("en", "units.rate", {"value", "{x} & <b>", "x", "1.5 MB", "value"}), "1.5 MB & <b>/s");
  for (const auto& lang : Languages()) {
    // A key unknown to both the language and English comes back unchanged, before any pair is
    // applied.
    EXPECT_EQ(T(lang, "tray.nothing", {"n", "1"}), "tray.nothing") << lang;
  }
  EXPECT_EQ(T("xx", "no.such.key", {"key", "v"}), "no.such.key");
}

// The keys each language must have: the 29 shared ones plus the plural forms
// its rule can produce.
std::set<std::string> ExpectedKeys(const std::string& lang) {
  // Starts from the English keys without the two plural families, since those differ by language,
  // and adds back the forms that `lang` should have.
  std::set<std::string> keys;
  for (const auto& [k, v] : *Find("en")) {
    if (!k.starts_with("minutes.") && !k.starts_with("notify.expiryDays.")) keys.insert(k);
  }
  // A fixed number, so that a shared key added to or dropped from the English table is noticed
  // even if all the other tables change with it.
  EXPECT_EQ(keys.size(), 29u);
  std::vector<std::string> minutes, days;
  if (lang == "zh") {
    minutes = days = {"other"};
  } else if (lang == "ro") {
    minutes = days = {"one", "few", "other"};
  } else if (lang == "ru") {
    minutes = {"one", "few", "many", "other"};
    // Russian has no "other" for days: its rule yields only the three forms listed, so that key
    // would never be asked for. For minutes the table does have one.
    days = {"one", "few", "many"};
  } else if (lang == "be" || lang == "uk") {
    minutes = days = {"one", "few", "many", "other"};
  } else {
    minutes = days = {"one", "other"};
  }
  for (const auto& f : minutes) keys.insert("minutes." + f);
  for (const auto& f : days) keys.insert("notify.expiryDays." + f);
  return keys;
}

// The "{name}" tokens of a text.
std::multiset<std::string> Placeholders(const std::string& text) {
  // A multiset, so a placeholder used twice in one text must also appear twice in the other. Order
  // is not compared, which leaves translations free to move placeholders about.
  std::multiset<std::string> out;
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    // An opening brace that is never closed ends the scan and is not counted.
    if (close == std::string::npos) break;
    out.insert(text.substr(open, close - open + 1));
  }
  return out;
}

TEST(TablesTest, EveryLanguageHasExactlyItsKeySetAndKeepsTheShape) {
  const std::vector<std::string> want = {"ru", "en", "az", "be", "hy", "ka", "kk",
                                         "ky", "ro", "tg", "tk", "uk", "uz", "zh"};
  // The order matters as well as the set. This is an ASSERT because the loop below dereferences
  // Find for each code.
  ASSERT_EQ(Languages(), want);
  // The 29 shared keys plus the plural forms of both families: zh 29+1+1=31, ro 29+3+3=35, ru
  // 29+4+3=36, be and uk 29+4+4=37. Languages not listed have two forms each, 29+2+2=33.
  const std::map<std::string, std::size_t> counts = {{"zh", 31}, {"ro", 35}, {"ru", 36}, {"be", 37}, {"uk", 37}};
  const Table& en = *Find("en");
  for (const auto& lang : Languages()) {
    SCOPED_TRACE(lang);
    const Table& t = *Find(lang);
    std::set<std::string> keys;
    for (const auto& [k, v] : t) keys.insert(k);
    // Comparing whole sets catches both a missing key and a surplus one, such as a form that the
    // language's rule never gives.
    EXPECT_EQ(keys, ExpectedKeys(lang));
    EXPECT_EQ(t.size(), counts.contains(lang) ? counts.at(lang) : 33u);
    for (const auto& [key, text] : t) {
      SCOPED_TRACE(key);
      EXPECT_FALSE(text.empty());
      // Plural forms carry the placeholders of the English ".other" text.
      const std::string enKey = key.starts_with("minutes.")             ? "minutes.other"
                                : key.starts_with("notify.expiryDays.") ? "notify.expiryDays.other"
                                                                        : key;
      // English has no "few" or "many" key, so at() would throw for those without the mapping to
      // ".other" above.
      const std::string& enText = en.at(enKey);
      EXPECT_EQ(Placeholders(text), Placeholders(enText));
      // Texts that begin with a spaced dash continue a line, so a translation must keep that
      // beginning.
      if (enText.starts_with(" — ")) {
        EXPECT_TRUE(text.starts_with(" — ")) << text;
      }
      if (enText.find("Qorv VPN") != std::string::npos) {
        EXPECT_NE(text.find("Qorv VPN"), std::string::npos) << text;
      }
    }
    // A count of 33 marks the tables with only "one" and "other". Outside English both forms must
    // hold the same text; English is left out because "1 minute" and "15 minutes" differ.
    const bool twoForms = t.size() == 33 && lang != "en";
    if (twoForms) {
      EXPECT_EQ(t.at("minutes.one"), t.at("minutes.other"));
      EXPECT_EQ(t.at("notify.expiryDays.one"), t.at("notify.expiryDays.other"));
    }
  }
}

// Every one of the fourteen languages appears in exactly one group, by the letters it uses for
// units.
TEST(TablesTest, UnitTextsFollowTheScript) {
  struct Case {
    std::vector<std::string> langs;
    std::vector<std::string> units;  // b, kb, mb, gb, rate
  };
  const Case cases[] = {
      {{"en", "az", "ro", "tk", "uz", "zh"}, {"B", "KB", "MB", "GB", "{value}/s"}},
      {{"ru", "be", "uk", "kk", "ky", "tg"}, {"Б", "КБ", "МБ", "ГБ", "{value}/с"}},
      {{"hy"}, {"Բ", "ԿԲ", "ՄԲ", "ԳԲ", "{value}/վ"}},
      {{"ka"}, {"ბ", "კბ", "მბ", "გბ", "{value}/წმ"}},
  };
  for (const Case& c : cases) {
    for (const auto& lang : c.langs) {
      std::vector<std::string> got;
      // The keys are read in the order in which the expected units are listed; the two must be
      // changed together.
      for (auto k : {"units.b", "units.kb", "units.mb", "units.gb", "units.rate"}) got.push_back(T(lang, k));
      EXPECT_EQ(got, c.units) << lang;
    }
  }
}

TEST(TablesTest, EnglishAndRussianAreExact) {
  EXPECT_EQ(T("en", "tray.connecting"), " \u2014 connecting\u2026");
  EXPECT_EQ(T("ru", "notify.lostBlocked"), "Соединение прервалось. Интернет заблокирован, пока VPN не подключён");
  // Russian "other" repeats the "few" text, although the Russian rule never selects it.
  EXPECT_EQ(T("ru", "minutes.other"), T("ru", "minutes.few"));
  EXPECT_FALSE(Find("ru")->contains("notify.expiryDays.other"));
  EXPECT_EQ(T("en", "notify.updateBody"),
            "This version is outdated and may stop connecting soon. The new one is on the Qorv website");
}

}  // namespace
}  // namespace qorv::l10n

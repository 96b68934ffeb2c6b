#include "base/error_codes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/error.h"

namespace qorv {
namespace {

TEST(ErrorCodesTest, CodesAreUniqueLowerSnake) {
  const std::regex lowerSnake("^[a-z][a-z0-9]*(_[a-z0-9]+)*$");
  std::set<std::string_view> seen;
  for (std::string_view code : codes::AllCodes()) {
    EXPECT_TRUE(std::regex_match(code.begin(), code.end(), lowerSnake)) << code;
    EXPECT_TRUE(seen.insert(code).second) << "listed twice: " << code;
  }
  for (std::string_view code : codes::PageCodes()) EXPECT_TRUE(seen.contains(code)) << code;
  EXPECT_TRUE(codes::IsKnownCode(codes::kNoNetwork));
  EXPECT_FALSE(codes::IsKnownCode("no-network"));
  EXPECT_FALSE(codes::IsKnownCode(""));
  // What an error without a code reports must be a listed code.
  EXPECT_TRUE(codes::IsKnownCode(Error().Code()));
}

// The keys of the "errors" object in one of the page's catalogue files
// (frontend/dist/i18n/<lang>.js): `  errors: {` then `key: 'text',` pairs
// up to the matching brace.
std::map<std::string, std::string> CatalogueErrors(const std::string& lang) {
  const char* root = std::getenv("QORV_SOURCE_DIR");
  if (root == nullptr) {
    ADD_FAILURE() << "QORV_SOURCE_DIR is not set (run the test through ctest)";
    return {};
  }
  const std::string path = std::string(root) + "/frontend/dist/i18n/" + lang + ".js";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const std::string start = "\n  errors: {";
  std::size_t i = text.find(start);
  if (i == std::string::npos) {
    ADD_FAILURE() << path << " has no errors section";
    return {};
  }
  i += start.size();
  std::map<std::string, std::string> out;
  auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ','; };
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i >= text.size() || text[i] == '}') break;
    const std::size_t keyEnd = text.find(':', i);
    if (keyEnd == std::string::npos) break;
    std::string key = text.substr(i, keyEnd - i);
    i = keyEnd + 1;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '\'') {
      ADD_FAILURE() << path << ": the value of errors." << key << " is not a quoted text";
      break;
    }
    std::string value;
    for (++i; i < text.size() && text[i] != '\''; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      value += text[i];
    }
    ++i;
    out[key] = value;
  }
  return out;
}

TEST(ErrorCodesTest, EveryPageCodeHasCatalogueText) {
  // Page codes the page deliberately words itself (the setting's own hint
  // next to the field, the disclosure screen) or leaves to the text for
  // "unknown" because they mean a fault of ours, not something the user can
  // act on.
  const std::set<std::string_view> noText = {
      codes::kDisclosureRequired,       codes::kInvalidRoutingDomain,     codes::kInvalidCustomDnsServer,
      codes::kInvalidFragmentLength,    codes::kInvalidFragmentInterval,  codes::kAppSplitEmpty,
      codes::kInvalidArgument,
  };
  for (const char* lang : {"en", "ru"}) {
    const auto texts = CatalogueErrors(lang);
    ASSERT_TRUE(texts.contains("unknown")) << lang << ": catalogue not parsed";
    for (std::string_view code : codes::PageCodes()) {
      const auto it = texts.find(std::string(code));
      if (noText.contains(code)) {
        EXPECT_EQ(it, texts.end()) << lang << ": errors." << code << " now has a text; drop it from noText";
        continue;
      }
      if (it == texts.end()) {
        ADD_FAILURE() << lang << ": no text for errors." << code;
        continue;
      }
      EXPECT_FALSE(it->second.empty()) << lang << ": errors." << code;
    }
    // A catalogue text for a code nothing makes is dead, or the code was
    // renamed on one side only.
    const std::set<std::string_view> page(codes::PageCodes().begin(), codes::PageCodes().end());
    for (const auto& [key, text] : texts) {
      EXPECT_TRUE(page.contains(key)) << lang << ": errors." << key << " is not a page code";
    }
  }
}

}  // namespace
}  // namespace qorv

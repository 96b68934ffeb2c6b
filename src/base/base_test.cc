#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sys/stat.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/time_text.h"

namespace qorv {
namespace {

TEST(ErrorTest, WrapKeepsCodeAndFindsTypedCause) {
  Error api = Error::Typed(ErrorDomain::kApi, "no_network", "", 0, "no_network: dial failed");
  Error wrapped = Error::Wrap("load account", Error::Wrap("fetch", api));
  EXPECT_EQ(wrapped.Code(), "no_network");
  EXPECT_EQ(wrapped.Text(), "load account: fetch: no_network: dial failed");
  ASSERT_NE(wrapped.FindDomain(ErrorDomain::kApi), nullptr);
  EXPECT_EQ(wrapped.FindDomain(ErrorDomain::kTunnel), nullptr);
  EXPECT_TRUE(wrapped.Has("no_network"));
  EXPECT_EQ(Error("x").Text(), "x");
}

TEST(Base64Test, StandardAlphabetStrictDecode) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xfb\xff", 2), "+/8="}};
  for (const auto& [plain, enc] : vectors) {
    EXPECT_EQ(Base64Encode(plain), enc);
    auto d = Base64Decode(enc);
    ASSERT_TRUE(d) << enc;
    EXPECT_EQ(*d, plain);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zg==Zg==", "Zm-v", "=Zg="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(CryptoTest, Sha256AndUuid) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::set<std::string> seen;
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 64; ++i) {
    auto u = NewUuidV4();
    ASSERT_TRUE(u);
    EXPECT_TRUE(std::regex_match(*u, form)) << *u;
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 64u);
  // Sizes around what one request to the kernel returns; no two alike.
  std::set<std::string> draws;
  for (std::size_t n : {0u, 1u, 32u, 256u, 257u, 4096u, 100000u}) {
    auto r = RandomBytes(n);
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->size(), n);
    if (n >= 32) {
      draws.insert(*r);
      // The end is filled too, not only the first piece.
      EXPECT_NE(r->substr(n - 32).find_first_not_of('\0'), std::string::npos) << n;
    }
  }
  EXPECT_EQ(draws.size(), 5u);
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
}

TEST(TimeTest, FormatAndParse) {
  using namespace std::chrono;
  const WallTime t = sys_days{2026y / 12 / 15} + 6h + 9min + 21s + 120ms;
  EXPECT_EQ(FormatUtc(t), "2026-12-15T06:09:21Z");
  EXPECT_EQ(FormatUtc(WallTime{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatLocalNano(WallTime{}), "0001-01-01T00:00:00Z");
  auto back = ParseRfc3339(FormatLocalNano(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);

  struct Case {
    const char* text;
    bool ok;
    WallTime want;
  };
  const Case cases[] = {
      {"2026-12-15T06:09:21Z", true, sys_days{2026y / 12 / 15} + 6h + 9min + 21s},
      {"2026-12-15T09:09:21.5+03:00", true, sys_days{2026y / 12 / 15} + 6h + 9min + 21s + 500ms},
      {"2026-12-15t06:09:21.000000001z", true, sys_days{2026y / 12 / 15} + 6h + 9min + 21s + 1ns},
      {"0001-01-01T00:00:00Z", true, WallTime{}},
      {"2026-02-30T00:00:00Z", false, {}},
      {"2026-12-15 06:09:21Z", false, {}},
      {"2026-12-15T06:09:21", false, {}},
      {"2026-12-15T06:09:21+0300", false, {}},
      {"2026-12-15T06:09:21Zjunk", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseRfc3339(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok && r) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(FsTest, AtomicWriteIsOwnerOnlyAndLeavesNoTemporaries) {
  auto dir = std::filesystem::temp_directory_path() / ("qorv-fs-" + *NewUuidV4());
  ASSERT_TRUE(fs::MakeDirs(dir / "a" / "b"));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto file = dir / "a" / "b" / "x.json";
  ASSERT_TRUE(fs::WriteFileAtomic(file, "one"));
  ASSERT_TRUE(fs::WriteFileAtomic(file, "two"));
  EXPECT_EQ(*fs::ReadFile(file), "two");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "a" / "b")) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(fs::ReadFile(dir / "missing").error().Code(), "not_found");
  EXPECT_EQ(fs::ReadFile(file, 2).error().Code(), "too_large");
  EXPECT_TRUE(fs::RemoveFile(dir / "missing"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qorv

/*
 * Checks the base helpers against fixed expected values: error chains, Base64, hashing and random
 * bytes, time text and file operations. The file tests work on real folders with random names
 * under the temporary folder, and the POSIX part plants links, a FIFO and foreign owners there to
 * see what is refused. Cases that hand files to another user run only as root and are skipped
 * otherwise.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <functional>
#include <cstdio>
#ifndef _WIN32
#include <unistd.h>
#endif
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
  // Both wrappers stay in the generic domain, so the search for kApi below has to walk past them
  // to the innermost error.
  Error wrapped = Error::Wrap("load account", Error::Wrap("fetch", api));
  EXPECT_EQ(wrapped.Code(), "no_network");
  EXPECT_EQ(wrapped.Text(), "load account: fetch: no_network: dial failed");
  ASSERT_NE(wrapped.FindDomain(ErrorDomain::kApi), nullptr);
  EXPECT_EQ(wrapped.FindDomain(ErrorDomain::kTunnel), nullptr);
  EXPECT_TRUE(wrapped.Has("no_network"));
  EXPECT_EQ(Error("x").Text(), "x");
}

TEST(Base64Test, StandardAlphabetStrictDecode) {
  // Lengths 0 to 4 cover no, one and two padding characters. The bytes fb ff give the indices 62,
  // 63 and 60, which brings in '+' and '/'.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xfb\xff", 2), "+/8="}};
  for (const auto& [plain, enc] : vectors) {
    EXPECT_EQ(Base64Encode(plain), enc);
    auto d = Base64Decode(enc);
    ASSERT_TRUE(d) << enc;
    EXPECT_EQ(*d, plain);
  }
  // "Zg", "Zg=" and "Zm9v\n" fail on length. The others have a good length but a '=' too early in
  // a group, padding before the last group, or a character outside the alphabet.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zg==Zg==", "Zm-v", "=Zg="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(CryptoTest, Sha256AndUuid) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::set<std::string> seen;
  // The fixed 4 is the version digit, and [89ab] is what the two variant bits leave possible.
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
    // Shorter draws are left out: a single random byte may well be zero. Five of the seven sizes
    // pass, hence the 5 below.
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
  // The 120 ms are there to tell the formats apart: FormatUtc drops them, while the round trip
  // through FormatLocalNano must bring them back whatever the local time zone is.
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
  // An offset is subtracted to get UTC, so 09:09:21.5+03:00 is 06:09:21.5. Lower-case t and z are
  // accepted; a day that does not exist, a space for the T, a missing zone, an offset without a
  // colon and trailing text are not.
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
  // The random name keeps concurrent runs out of each other's folders.
  auto dir = std::filesystem::temp_directory_path() / ("qorv-fs-" + *NewUuidV4());
  ASSERT_TRUE(fs::MakeDirs(dir / "a" / "b"));
  const auto file = dir / "a" / "b" / "x.json";
  ASSERT_TRUE(fs::WriteFileAtomic(file, "one"));
  // The second write covers replacing a file that already exists, not just creating one.
  ASSERT_TRUE(fs::WriteFileAtomic(file, "two"));
  EXPECT_EQ(*fs::ReadFile(file), "two");
#ifndef _WIN32  // Windows: fs_win_test.cc reads the access lists
  struct stat st{};
  // This looks at the intermediate folder, so MakeDirs must restrict each level it creates and not
  // only the last.
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // A temporary file left behind by either write would raise the count above one.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "a" / "b")) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(fs::ReadFile(dir / "missing").error().Code(), "not_found");
  // The limit of 2 is one byte below the size of "two".
  EXPECT_EQ(fs::ReadFile(file, 2).error().Code(), "too_large");
  // Removing a file that is not there counts as success.
  EXPECT_TRUE(fs::RemoveFile(dir / "missing"));
  std::filesystem::remove_all(dir);
}

#ifndef _WIN32
// A scratch folder of our own under the temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() : dir_(std::filesystem::temp_directory_path() / ("qorv-fs-" + *NewUuidV4())) {
    // EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(fs::MakeDirs(dir_));
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const fs::Path& operator*() const { return dir_; }
  fs::Path operator/(const char* name) const { return dir_ / name; }

 private:
  fs::Path dir_;
};

// Writes with plain stdio, so that the setup does not depend on the fs functions under test. A
// failed ASSERT leaves only this helper; the calling test goes on.
void Put(const fs::Path& p, const std::string& text) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Follows links, unlike the fs readers, and returns a marker for a file that cannot be opened so
// that it differs from an empty one.
std::string Get(const fs::Path& p) {
  std::string out;
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return "<missing>";
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Serves as both user and group id of the foreign owner.
constexpr uid_t kNobody = 65534;

// Folders a user other than us could change are refused for our state; the
// cases that need another owner run only as root (as CI does).
TEST(FsTest, PrivateFolderRule) {
  // `make` prepares the scratch folder it is given and returns the path to check, which may be
  // that folder itself, a folder inside it or a link.
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<fs::Path(const fs::Path&)> make;  // gives the folder to check
    bool fit;
  };
  const Case cases[] = {
      {"own 0700", false, [](const fs::Path& d) { return d; }, true},
      {"group-writable", false, [](const fs::Path& d) { ::chmod(d.c_str(), 0770); return d; }, false},
      {"world-writable", false, [](const fs::Path& d) { ::chmod(d.c_str(), 0707); return d; }, false},
      {"a link to our own folder", false,
       [](const fs::Path& d) {
         std::filesystem::create_directory(d / "real");
         ::chmod((d / "real").c_str(), 0700);
         // The target alone would pass, being ours and 0700, so a refusal shows that the link
         // itself is looked at.
         std::filesystem::create_directory_symlink(d / "real", d / "link");
         return d / "link";
       },
       false},
      {"inside a world-writable folder", false,
       [](const fs::Path& d) {
         ::chmod(d.c_str(), 0777);
         // The inner folder is private, but whoever can write to its parent could rename it and
         // put another in its place.
         std::filesystem::create_directory(d / "in");
         ::chmod((d / "in").c_str(), 0700);
         return d / "in";
       },
       false},
      {"inside a sticky shared folder", false,
       [](const fs::Path& d) {
         ::chmod(d.c_str(), 01777);
         // Same layout as the case before except for the sticky bit, which stops other users from
         // renaming or deleting entries they do not own. That makes the folder fit.
         std::filesystem::create_directory(d / "in");
         ::chmod((d / "in").c_str(), 0700);
         return d / "in";
       },
       true},
      {"owned by another user", true, [](const fs::Path& d) { (void)::chown(d.c_str(), kNobody, kNobody); return d; },
       false},
      {"inside a folder another user owns", true,
       [](const fs::Path& d) {
         // The owner of the parent can swap the inner folder even though root owns it.
         std::filesystem::create_directory(d / "in");
         ::chmod((d / "in").c_str(), 0700);
         (void)::chown(d.c_str(), kNobody, kNobody);
         return d / "in";
       },
       false},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    // A fresh folder for each case, so that modes and owners set by one do not reach the next.
    ScratchDir scratch;
    const fs::Path dir = c.make(*scratch);
    auto r = fs::CheckPrivateDir(dir);
    EXPECT_EQ(r.has_value(), c.fit) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().Code(), "unsafe_folder") << c.name;
    }
    ::chmod((*scratch).c_str(), 0700);
  }
}

// A link planted where one of our files belongs is never followed, whichever
// operation meets it, and the file it points at stays as it was.
TEST(FsTest, PlantedLinksAreNeverFollowed) {
  ScratchDir scratch;
  const fs::Path victim = scratch / "victim";
  Put(victim, "precious");
  const fs::Path link = scratch / "app.log";
  std::filesystem::create_symlink(victim, link);

  EXPECT_FALSE(fs::ReadFile(link));
  EXPECT_FALSE(fs::ReadRange(link, 0, 100));
  // The size of the target, 8 bytes, must not come back through the link.
  EXPECT_EQ(fs::FileSize(link).error().Code(), "not_regular_file");
  EXPECT_FALSE(fs::AppendFile(link, "root was here\n"));
  EXPECT_FALSE(fs::TruncateFile(link));
  // Get reads the target directly, so this would show an append or a truncation that went through
  // the link before failing.
  EXPECT_EQ(Get(victim), "precious");
  // The atomic writer replaces the link itself.
  ASSERT_TRUE(fs::WriteFileAtomic(link, "ours"));
  EXPECT_EQ(Get(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(link));

  // A FIFO would hang a reader; it is refused at once.
  const fs::Path fifo = scratch / "core.log";
  // Nothing holds the other end open, so an ordinary blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(fs::ReadFile(fifo).error().Code(), "not_regular_file");
  EXPECT_FALSE(fs::AppendFile(fifo, "x"));

  // The ordinary paths still work, and append creates owner-only.
  const fs::Path plain = scratch / "plain";
  ASSERT_TRUE(fs::AppendFile(plain, "ab"));
  ASSERT_TRUE(fs::AppendFile(plain, "cd"));
  // Offset 1 and length 2 of "abcd" give "bc", which spans both appends.
  EXPECT_EQ(*fs::ReadRange(plain, 1, 2), "bc");
  EXPECT_EQ(*fs::FileSize(plain), 4u);
  struct stat st{};
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(fs::TruncateFile(plain));
  EXPECT_EQ(*fs::ReadFile(plain), "");
  // Truncating a missing file succeeds as well.
  EXPECT_TRUE(fs::TruncateFile(scratch / "missing"));
}

// A saved report as root: only into the person's own folder, owned by them,
// replacing a link at the chosen name rather than writing through it.
TEST(FsTest, UserFileIsTheirsAndNeverWrittenThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  ScratchDir scratch;
  const fs::Path theirs = scratch / "home";
  std::filesystem::create_directory(theirs);
  // The folder must belong to the owner passed to WriteUserFile; the scratch folder around it
  // stays root's and serves for the refusal below.
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  const fs::Owner owner{kNobody, kNobody};
  const fs::Path victim = scratch / "shadow";
  Put(victim, "root's");
  std::filesystem::create_symlink(victim, theirs / "report.txt");

  ASSERT_TRUE(fs::WriteUserFile(theirs / "report.txt", "report", &owner));
  EXPECT_EQ(Get(victim), "root's");
  EXPECT_EQ(Get(theirs / "report.txt"), "report");
  struct stat st{};
  // lstat does not follow links, so a regular file here proves that the link was replaced.
  ASSERT_EQ(::lstat((theirs / "report.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Root's own folder is not the person's to write into.
  auto refused = fs::WriteUserFile(scratch / "report.txt", "report", &owner);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), "unsafe_folder");
  // The refusal must come before anything is created at the destination.
  EXPECT_FALSE(std::filesystem::exists(scratch / "report.txt"));
}
#endif

}  // namespace
}  // namespace qorv

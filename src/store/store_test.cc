/*
 * Runs the store against real files in a temporary directory, with a fake clock and a sealer made
 * for the test. Most cases open a store, change something, then either read the files directly or
 * drop the store and open it again, which proves that the values came from disk and not from
 * memory. Others plant a damaged, foreign or linked file first and check what Open or LoadSealed
 * makes of it. The shared fixture keeps sealer and clock across reopens, so tokens sealed by one
 * store can be opened by the next.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <regex>
#include <thread>

#include "base/crypto.h"
#include "base/fake_clock.h"

namespace qorv::store {
namespace {

namespace sfs = std::filesystem;

// A sealer under its own key: a key file on Linux; on Windows DPAPI, whose key
// is the user's, so another entropy stands for another key.
std::unique_ptr<Sealer> TestSealer(const sfs::path& keyFile, const std::string& entropy) {
#ifdef _WIN32
  // The file's name is mixed into the entropy, so "seal.key" and "other.key" act as two keys
  // although no file is made.
  return NewDpapiSealer(entropy + keyFile.filename().string());
#else
  return NewKeyFileSealer(keyFile, entropy);
#endif
}

// Each test gets its own directory tree under a random name, so tests running side by side do not
// meet, and TearDown removes the whole tree.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = sfs::temp_directory_path() / ("qorv-store-" + *NewUuidV4());
    // Nothing is created here: a test that needs the directory before Open has to make it itself.
    dir_ = root_ / "data" / "QorvsVPN";
    // The key lies outside dir_, so listings of the data directory show the store's own files.
    sealer_ = std::shared_ptr<Sealer>(TestSealer(root_ / "keys" / "seal.key", "entropy-under-test-31-bytes-abc"));
  }
  void TearDown() override { sfs::remove_all(root_); }

  // A failed open is recorded as a test failure and gives nullptr, so callers that go on to use
  // the store should check it first.
  std::unique_ptr<Store> Open() {
    auto s = Store::Open(dir_, {.sealer = sealer_, .clock = &clock_});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }
  std::string StateText() { return *fs::ReadFile(dir_ / "state.json"); }
  // A failed ASSERT in a helper leaves the helper, not the test that called it.
  void WriteState(const std::string& text) { ASSERT_TRUE(fs::WriteFileAtomic(dir_ / "state.json", text)); }

  sfs::path root_, dir_;
  std::shared_ptr<Sealer> sealer_;
  FakeClock clock_;
};

#ifndef _WIN32  // Windows: the folder rule and link handling are base's fs_win tests
// Root trusts the session and sealed records it finds in the data folder, so
// a folder another user made or can write is refused, never used.
TEST_F(StoreTest, RefusesADataFolderAnotherUserCouldChange) {
  sfs::create_directories(dir_);
  // Gives mode 0707: the owner is right, but any other user may write.
  sfs::permissions(dir_, sfs::perms::owner_all | sfs::perms::others_all);
  auto open = Store::Open(dir_, {.sealer = sealer_, .clock = &clock_});
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Code(), "unsafe_folder");
  EXPECT_FALSE(sfs::exists(dir_ / "state.json"));

  // Giving a folder to another owner takes root, so this half is skipped for ordinary users.
  if (::geteuid() == 0) {
    // Takes the others' rights away again, so the foreign owner alone must cause the refusal.
    sfs::permissions(dir_, sfs::perms::owner_all);
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    open = Store::Open(dir_, {.sealer = sealer_, .clock = &clock_});
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().Code(), "unsafe_folder");
    // The sealing key's folder is held to the same rule.
    const sfs::path keys = root_ / "foreign-keys";
    sfs::create_directories(keys);
    ASSERT_EQ(::chown(keys.c_str(), 65534, 65534), 0);
    auto foreignKey = NewKeyFileSealer(keys / "seal.key", "entropy-under-test-31-bytes-abc");
    EXPECT_FALSE(foreignKey->Protect("x"));
    // The refusal has to come before a key is written into the foreign folder.
    EXPECT_FALSE(sfs::exists(keys / "seal.key"));
  }
}

TEST_F(StoreTest, AStateFileLinkIsNotFollowed) {
  sfs::create_directories(dir_);
  // The folder must pass the owner-only rule, or Open would fail before it reaches the link.
  sfs::permissions(dir_, sfs::perms::owner_all);
  const sfs::path elsewhere = root_ / "elsewhere.json";
  ASSERT_TRUE(fs::WriteFileAtomic(elsewhere, "{\"installation_id\":\"planted\"}"));
  sfs::create_symlink(elsewhere, dir_ / "state.json");
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // The planted ID would show up here if the link had been followed.
  EXPECT_NE(s->InstallationID(), "planted");
  // The new state file must replace the link's name and not write through to its target.
  EXPECT_EQ(*fs::ReadFile(elsewhere), "{\"installation_id\":\"planted\"}");
}

#endif

// Compares the whole text, so a change to a key, its order, the indentation or what is left out
// shows up here.
TEST_F(StoreTest, FreshInstallationWritesTheExactShape) {
  auto s = Open();
  ASSERT_TRUE(s);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // 0777 masks off the file-type bits, leaving the permissions: 0700 for the folder and 0600 for
  // the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  const std::string id = s->InstallationID();
  // The fixed 4 is the UUID version digit, and one of 8, 9, a or b carries the variant.
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  // Keys missing from this text are the ones omitted when empty, such as telegram_username and
  // both tokens; the empty connection still appears as {}.
  const std::string want = "{\n  \"installation_id\": \"" + id +
                           "\",\n"
                           "  \"user\": {\n    \"id\": \"\",\n    \"email\": \"\",\n    \"email_verified\": false,\n"
                           "    \"display_name\": \"\",\n    \"ui_language\": \"\"\n  },\n"
                           "  \"access_expires_at\": \"0001-01-01T00:00:00Z\",\n"
                           "  \"settings\": {\n    \"connection\": {},\n"
                           "    \"update_dismissed_at\": \"0001-01-01T00:00:00Z\"\n  }\n}\n";
  EXPECT_EQ(StateText(), want);
  EXPECT_FALSE(s->SignedIn());

  s.reset();
  auto again = Open();
  // The same ID after a reopen shows that it was saved and not made anew.
  EXPECT_EQ(again->InstallationID(), id);
}

// Follows one session through sign-in, reopen, renewal, a lost race and sign-out.
TEST_F(StoreTest, SessionLifecycle) {
  auto s = Open();
  User alice{.id = "u1", .email = "alice@example.com", .emailVerified = true, .displayName = "Alice"};
  ASSERT_TRUE(s->SaveSession({.accessToken = "acc-SECRET-1", .refreshToken = "ref-SECRET-1", .expiresIn = 3600, .user = alice}));
  ASSERT_TRUE(s->UpdateSettings([](Settings& x) {
    x.language = "en";
    x.theme = "light";
    x.subscriptionId = "sub1";
    x.locationId = "loc1";
    x.connection.killSwitch = true;
  }));
  const std::string text = StateText();
  // Both tokens contain SECRET, so a single search covers them.
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << "tokens must never be stored in the clear";
  EXPECT_NE(text.find("\"access_token\""), std::string::npos);

  // Reopen: tokens come back; a session without a user keeps the stored one,
  // and one without a refresh token keeps the stored refresh token.
  s.reset();
  s = Open();
  EXPECT_EQ(s->AccessToken(), "acc-SECRET-1");
  EXPECT_EQ(s->RefreshToken(), "ref-SECRET-1");
  // Has neither refresh token nor user, so saveSessionLocked must keep both from the first
  // session.
  ASSERT_TRUE(s->SaveSession({.accessToken = "acc-2", .refreshToken = "", .expiresIn = 60}));
  EXPECT_EQ(s->User(), alice);
  EXPECT_EQ(s->RefreshToken(), "ref-SECRET-1");
  EXPECT_EQ(s->AccessToken(), "acc-2");

  // A renewal that lost the race with a new sign-in stores nothing.
  ASSERT_TRUE(s->SaveSession({.accessToken = "acc-3", .refreshToken = "ref-3", .expiresIn = 60}));
  // The store now holds ref-3, so an expected ref-SECRET-1 no longer matches.
  auto stale = s->SaveSessionIfCurrent("ref-SECRET-1", {.accessToken = "old", .refreshToken = "old-r", .expiresIn = 60});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Code(), "session_expired");
  EXPECT_EQ(s->AccessToken(), "acc-3");
  EXPECT_TRUE(s->SaveSessionIfCurrent("ref-3", {.accessToken = "acc-4", .refreshToken = "ref-4", .expiresIn = 60}));
  EXPECT_EQ(s->RefreshToken(), "ref-4");

  ASSERT_TRUE(s->ClearSession());
  EXPECT_FALSE(s->SignedIn());
  EXPECT_EQ(s->AccessToken(), "");
  const Settings after = s->Settings();
  EXPECT_EQ(after.subscriptionId, "");
  EXPECT_EQ(after.locationId, "");
  // Language, theme and kill switch belong to the device's settings and must outlive the sign-out.
  EXPECT_EQ(after.language, "en");
  EXPECT_EQ(after.theme, "light");
  EXPECT_TRUE(after.connection.killSwitch);
  EXPECT_EQ(s->User(), User{});
  // A cleared token is empty and so its key disappears from the file.
  EXPECT_EQ(StateText().find("refresh_token"), std::string::npos);
}

// The inner block destroys the first store before the second, with a different key, opens the same
// files.
TEST_F(StoreTest, TokensSealedForSomeoneElseReadAsSignedOut) {
  {
    auto other = Store::Open(dir_, {.sealer = std::shared_ptr<Sealer>(TestSealer(root_ / "other.key", "entropy-under-test-31-bytes-abc")),
                                    .clock = &clock_});
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->SaveSession({.accessToken = "a", .refreshToken = "r", .expiresIn = 1, .user = {.id = "u"}}));
  }
  auto s = Open();
  EXPECT_FALSE(s->SignedIn());
  EXPECT_EQ(s->AccessToken(), "");
  // The user record is stored unsealed, so it is still readable although the tokens are not.
  EXPECT_EQ(s->User().id, "u");
  auto notes = s->TakeNotes();
  // One note and not two, since only the refresh token's failure is reported.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(s->TakeNotes().empty());
}

TEST_F(StoreTest, CorruptStateFileIsKeptAsideAndStartsFresh) {
  // In turn: text cut off in the middle, a wrong top-level type, a wrong type inside a nested
  // record, and a time that does not parse.
  const char* corrupt[] = {"{\"installation_id\": \"x\", ", "[]", "{\"settings\": {\"theme\": 7}}",
                           "{\"access_expires_at\": \"yesterday\"}"};
  std::string lastId;
  for (const char* text : corrupt) {
    ASSERT_TRUE(fs::MakeDirs(dir_));
    WriteState(text);
    // Copies are named by the second, so the clock must move for each round to get its own file
    // name.
    clock_.Advance(std::chrono::seconds(1));
    auto s = Open();
    ASSERT_TRUE(s) << text;
    EXPECT_NE(s->InstallationID(), "x");
    // Each fresh start has to make a new ID instead of carrying one over.
    EXPECT_NE(s->InstallationID(), lastId);
    lastId = s->InstallationID();
    auto notes = s->TakeNotes();
    ASSERT_EQ(notes.size(), 1u) << text;
    EXPECT_NE(notes[0].find("kept as state.json.corrupt-"), std::string::npos) << notes[0];
  }
  int copies = 0;
  for (const auto& e : sfs::directory_iterator(dir_)) {
    if (e.path().filename().string().starts_with("state.json.corrupt-")) ++copies;
  }
  // Four files were set aside against the default limit of 3, so the oldest is gone.
  EXPECT_EQ(copies, 3);  // only the newest few are kept
}

TEST_F(StoreTest, UnreadableStateFileFailsOpen) {
  // A folder is neither missing nor a link, so Open has to fail and leave it in place.
  ASSERT_TRUE(fs::MakeDirs(dir_ / "state.json"));  // a folder where the file should be
  auto s = Store::Open(dir_, {.sealer = sealer_, .clock = &clock_});
  EXPECT_FALSE(s.has_value());
}

TEST_F(StoreTest, SettingsRoundTripKeepsAbsentApartFromZero) {
  {
    auto s = Open();
    ASSERT_TRUE(s->UpdateSettings([](Settings& x) {
      // A set 0 next to an unset fragmentInterval: the two must stay different through the file.
      x.connection.fragmentLength = 0;
      x.connection.domains = {"example.com"};
      x.onboardingSeen = {"auto", "tray"};
      x.expiryNotified = {{"sub1|2027-01-01T00:00:00Z", 3}};
      x.logRetentionDays = 7;
      // The 250 ms show that fractions of a second survive formatting and parsing.
      x.updateDismissedAt = WallTime(std::chrono::seconds(1'900'000'000)) + std::chrono::milliseconds(250);
    }));
  }
  auto s = Open();
  const Settings got = s->Settings();
  ASSERT_TRUE(got.connection.fragmentLength.has_value());
  EXPECT_EQ(*got.connection.fragmentLength, 0);
  EXPECT_FALSE(got.connection.fragmentInterval.has_value());
  EXPECT_EQ(got.onboardingSeen, (std::vector<std::string>{"auto", "tray"}));
  EXPECT_EQ(got.expiryNotified.at("sub1|2027-01-01T00:00:00Z"), 3);
  EXPECT_EQ(got.logRetentionDays, 7);
  EXPECT_EQ(got.updateDismissedAt, WallTime(std::chrono::seconds(1'900'000'000)) + std::chrono::milliseconds(250));
  EXPECT_NE(StateText().find("\"fragment_length\": 0"), std::string::npos);
  // The unset integer must leave no key behind, not even one with 0 or null.
  EXPECT_EQ(StateText().find("fragment_interval"), std::string::npos);
}

// Keys differ in case at the top level and in nested records, with an unknown key at both levels.
TEST_F(StoreTest, ReadingIgnoresUnknownKeysAndMatchesCaseless) {
  ASSERT_TRUE(fs::MakeDirs(dir_));
  WriteState(R"({"installation_id":"11111111-1111-4111-8111-111111111111","future_key":{"a":[1]},
    "SETTINGS":{"Theme":"light","connection":{"Kill_Switch":true,"mystery":1}}})");
  auto s = Open();
  EXPECT_EQ(s->InstallationID(), "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(s->Settings().theme, "light");
  EXPECT_TRUE(s->Settings().connection.killSwitch);
  // No note means the file was accepted as it stood and not set aside.
  EXPECT_TRUE(s->TakeNotes().empty());
}

TEST_F(StoreTest, SealedRecords) {
  auto s = Open();
  struct NameCase {
    std::string name;
    bool ok;
  };
  // Covers both sides of the length limit, 64 and 65, and characters that would change the path or
  // the file's extension.
  const NameCase names[] = {{"configs", true},       {std::string(64, 'a'), true}, {"a-1", true},
                            {std::string(65, 'a'), false}, {"Configs", false},   {"a/b", false},
                            {"", false},              {"..", false},             {"a.b", false}};
  for (const auto& c : names) {
    auto r = s->SaveSealed(c.name, json::Value("x"));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().Text(), "invalid sealed file name");
    }
  }
  // The 23-digit number does not fit in 64 bits and the string is not ASCII; both must come back
  // equal.
  auto value = json::Parse(R"({"sub|loc":{"n":12345678901234567890123,"s":"é"}})");
  ASSERT_TRUE(s->SaveSealed("configs", *value));
  EXPECT_EQ(*fs::ReadFile(dir_ / "configs.sealed") == value->Dump(), false);
  EXPECT_EQ(s->LoadSealed("configs"), *value);
  EXPECT_FALSE(s->LoadSealed("never-saved"));
  // Removing a record that does not exist counts as success.
  EXPECT_TRUE(s->RemoveSealed("never-saved"));
  ASSERT_TRUE(s->RemoveSealed("configs"));
  EXPECT_FALSE(s->LoadSealed("configs"));
}

TEST_F(StoreTest, DamagedOrForeignSealedFilesReadAsAbsentAndAreKept) {
  auto s = Open();
  ASSERT_TRUE(s->SaveSealed("auto-plan", json::Value(42)));
  const std::string good = *fs::ReadFile(dir_ / "auto-plan.sealed");
  auto foreign = TestSealer(root_ / "k2", "entropy-under-test-31-bytes-abc");
  // In turn: a sealed file cut short by three bytes, one sealed under another key, an empty file,
  // and text that was never sealed.
  const std::string cases[] = {good.substr(0, good.size() - 3), *foreign->Protect("42"), "", "plain text"};
  for (const std::string& bytes : cases) {
    ASSERT_TRUE(fs::WriteFileAtomic(dir_ / "auto-plan.sealed", bytes));
    EXPECT_FALSE(s->LoadSealed("auto-plan"));
    // Each round replaces the ".bad" file, so it must hold the bytes of the current case.
    EXPECT_EQ(*fs::ReadFile(dir_ / "auto-plan.sealed.bad"), bytes);
  }
  // Another entropy cannot open what this one sealed.
  auto otherEntropy = TestSealer(root_ / "keys" / "seal.key", "another-entropy-31-bytes-long!!");
  EXPECT_FALSE(otherEntropy->Unprotect(*sealer_->Protect("secret")));
}

// Four threads make 25 rounds each, all on the same sealed record and the same settings list.
TEST_F(StoreTest, ConcurrentWritersNeverCorruptARecord) {
  auto s = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        json::Value v = json::Value::MakeObject();
        v.Set("writer", t);
        v.Set("i", i);
        EXPECT_TRUE(s->SaveSealed("auto-events", v));
        EXPECT_TRUE(s->UpdateSettings([&](Settings& x) { x.onboardingSeen.push_back("k"); }));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto got = s->LoadSealed("auto-events");
  ASSERT_TRUE(got);
  // Which thread wrote last is not fixed, so the test checks that the record opens and has its
  // key, not its value.
  EXPECT_TRUE(got->Find("writer"));
  s.reset();
  auto again = Open();
  // 4 * 25 = 100: a lost update would leave fewer entries.
  EXPECT_EQ(again->Settings().onboardingSeen.size(), 100u);
  int temporaries = 0;
  for (const auto& e : sfs::directory_iterator(dir_)) {
    if (e.path().extension() == ".tmp") ++temporaries;
  }
  // Every write must have finished or cleaned up its temporary file.
  EXPECT_EQ(temporaries, 0);
}

}  // namespace
}  // namespace qorv::store

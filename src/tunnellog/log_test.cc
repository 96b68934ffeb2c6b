#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/fake_clock.h"
#include "tunnellog/internal.h"
#include "tunnellog/tunnellog.h"

namespace qorv::tunnellog {
namespace {

using namespace std::chrono;
namespace stdfs = std::filesystem;

// Local time in these tests is UTC+3, so that a mix-up of local and UTC shows.
const Zone kZone = Zone::Fixed(hours(3));

WallTime Utc(int y, unsigned m, unsigned d, int h, int min, int s, long nanos = 0) {
  return WallTime(sys_days{year{y} / month{m} / day{d}}) + hours(h) + minutes(min) + seconds(s) + nanoseconds(nanos);
}

class TempDir {
 public:
  TempDir() {
    path_ = stdfs::temp_directory_path() / ("tunnellog-" + HexLower(*RandomBytes(8)));
    stdfs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

void WriteRaw(const stdfs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string ReadRaw(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string_view> Views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

class LogTest : public ::testing::Test {
 protected:
  LogTest() : clock_(Utc(2027, 1, 15, 8, 0, 0, 123'456'789)) {
    Options o;
    o.dir = dir_.path() / "logs";
    o.clock = &clock_;
    o.zone = kZone;
    log_ = Log::Open(std::move(o));
  }
  stdfs::path File(std::string_view name) const { return log_->Dir() / name; }

  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<Log> log_;
};

TEST(ParseTest, LinesOfBothWriters) {
  struct Case {
    std::string raw;
    std::string_view defaultSource;
    WallTime time;
    Severity severity;
    std::string source;
    std::string text;
  };
  const Case cases[] = {
      // The core writes up to nine fraction digits and level names in any case.
      {"2027/01/15 11:00:00.1234567 [warning] dial failed", "core", Utc(2027, 1, 15, 8, 0, 0, 123'456'700),
       Severity::kWarning, "core", "dial failed"},
      {"2027/01/15 11:00:00.5 [ERROR]no blank", "core", Utc(2027, 1, 15, 8, 0, 0, 500'000'000), Severity::kError,
       "core", "no blank"},
      // Access lines carry no level.
      {"2027/01/15 11:00:01.000000001 from 127.0.0.1:5000 accepted tcp:x.org:443", "network",
       Utc(2027, 1, 15, 8, 0, 1, 1), Severity::kInfo, "network", "from 127.0.0.1:5000 accepted tcp:x.org:443"},
      // The program's own lines name their source.
      {"2027/01/15 11:00:02.000042 [Debug] Qorv[net]: probe ok", "core", Utc(2027, 1, 15, 8, 0, 2, 42'000),
       Severity::kDebug, "network", "probe ok"},
      {"2027/01/15 11:00:02.000042 [Info] Qorv[core]: started", "network", Utc(2027, 1, 15, 8, 0, 2, 42'000),
       Severity::kInfo, "core", "started"},
      // The prefix is case-sensitive and an unknown level stays text.
      {"2027/01/15 11:00:03.1 [Fatal] qorv[core]: x", "network", Utc(2027, 1, 15, 8, 0, 3, 100'000'000),
       Severity::kInfo, "network", "[Fatal] qorv[core]: x"},
      // A stamp whose date does not exist gives the unset time, the rest still parses.
      {"2027/02/30 11:00:03.1 [Error] Qorv[net]: odd", "core", WallTime{}, Severity::kError, "network", "odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto lines = Parse({c.raw}, c.defaultSource, kZone);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].time, c.time);
    EXPECT_EQ(lines[0].severity, c.severity);
    EXPECT_EQ(lines[0].level, String(c.severity));
    EXPECT_EQ(lines[0].source, c.source);
    EXPECT_EQ(lines[0].text, c.text);
  }
}

TEST(ParseTest, UnstampedLinesContinueTheEntryAbove) {
  const std::vector<std::string> raw = {
      "goroutine dump",  // before any stamp: an entry of its own
      "  at frame 1",
      "",
      "2027/01/15 11:00:00.1 [Error] panic: boom",
      "   \t ",
      "  at frame 2",
      "2027/01/15 11:00:00.12345678901 ten fraction digits is no stamp",
  };
  auto lines = Parse(Views(raw), "core", kZone);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].time, WallTime{});
  EXPECT_EQ(lines[0].severity, Severity::kInfo);
  EXPECT_EQ(lines[0].source, "core");
  EXPECT_EQ(lines[0].text, "goroutine dump\n  at frame 1");
  EXPECT_EQ(lines[1].text,
            "panic: boom\n  at frame 2\n2027/01/15 11:00:00.12345678901 ten fraction digits is no stamp");
}

TEST(ParseTest, LocalZoneRoundTripsThroughTheCLibrary) {
  const Zone local = Zone::Local();
  const std::int64_t utc = 1'800'000'123;
  std::int64_t back = 0;
  ASSERT_TRUE(local.FromLocal(local.ToLocal(utc), back));
  EXPECT_EQ(back, utc);
}

TEST(FilterTest, SourceSeverityAndQuery) {
  auto line = [](Severity s, std::string source, std::string text) {
    return Line{WallTime{}, s, std::string(String(s)), std::move(source), std::move(text)};
  };
  struct Case {
    Filter filter;
    Line line;
    bool want;
  };
  const Case cases[] = {
      {{"", Severity::kWarning, ""}, line(Severity::kError, "core", "x"), true},
      {{"", Severity::kWarning, ""}, line(Severity::kWarning, "core", "x"), true},
      {{"", Severity::kWarning, ""}, line(Severity::kInfo, "core", "x"), false},
      {{"core", Severity::kDebug, ""}, line(Severity::kInfo, "network", "x"), false},
      {{"network", Severity::kDebug, "  "}, line(Severity::kDebug, "network", "x"), true},
      {{"", Severity::kDebug, "  TIMEOUT "}, line(Severity::kInfo, "core", "dial: i/o Timeout reached"), true},
      {{"", Severity::kDebug, "timeout"}, line(Severity::kInfo, "core", "dial refused"), false},
      {{"", Severity::kDebug, "ОШИБКА"}, line(Severity::kInfo, "core", "Произошла ошибка сети"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.text + " / " + c.filter.query);
    EXPECT_EQ(c.filter.Matches(c.line), c.want);
  }
}

TEST_F(LogTest, WritesTheFixedLineFormat) {
  log_->SetLevel(Severity::kDebug, true);
  log_->Write(Severity::kWarning, "network", "first\nsecond\r\nthird");
  clock_.Advance(seconds(1));
  log_->Write(Severity::kInfo, "core", "core up");
  EXPECT_EQ(ReadRaw(File(kAppLog)),
            "2027/01/15 11:00:00.123456 [Warning] Qorv[net]: first second  third\n"
            "2027/01/15 11:00:01.123456 [Info] Qorv[core]: core up\n");
#ifndef _WIN32  // Windows: access lists, base's fs_win tests
  EXPECT_EQ(stdfs::status(File(kAppLog)).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(stdfs::status(log_->Dir()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
#endif

  auto lines = log_->Read({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].source, "network");
  EXPECT_EQ(lines[0].time, Utc(2027, 1, 15, 8, 0, 0, 123'456'000));
  EXPECT_EQ(lines[1].source, "core");
  EXPECT_EQ(ToJson(lines[1]).Find("level")->AsString(), "Info");
  EXPECT_EQ(ToJson(lines[1]).Find("text")->AsString(), "core up");
}

#ifndef _WIN32  // links and owners as Linux has them
// We run as root: a link a user planted in the logs folder must not make us
// append to, empty, show or prune the file it points at.
TEST_F(LogTest, PlantedLinksAreLeftAlone) {
  log_->SetLevel(Severity::kDebug, true);
  log_->Write(Severity::kInfo, "network", "makes the folder");
  const stdfs::path victim = dir_.path() / "victim";
  const std::string precious = "2027/01/01 00:00:00.000000 [Info] root-only secret\n" + std::string(5u << 20, 'x') + "\n";
  WriteRaw(victim, precious);
  for (std::string_view name : {kAppLog, kCoreLog, kAccessLog}) {
    stdfs::remove(File(name));
    stdfs::create_symlink(victim, File(name));
  }
  log_->Write(Severity::kError, "network", "root was here");
  // The writer replaced the link with a file of its own; the reader never
  // showed what the link pointed at.
  for (const Line& line : log_->Read({})) EXPECT_EQ(line.text.find("root-only"), std::string::npos) << line.text;
  log_->CapCoreLogs();
  log_->Prune(1, false);
  log_->Prune(1, true);
  log_->Clear();
  EXPECT_EQ(ReadRaw(victim), precious);
}

TEST(LogFolderTest, AFolderAnotherUserOwnsIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  TempDir dir;
  const stdfs::path logs = dir.path() / "logs";
  stdfs::create_directories(logs);
  ASSERT_EQ(::chown(logs.c_str(), 65534, 65534), 0);
  FakeClock clock(Utc(2027, 1, 15, 8, 0, 0));
  Options o;
  o.dir = logs;
  o.clock = &clock;
  o.zone = kZone;
  auto log = Log::Open(std::move(o));
  log->SetLevel(Severity::kDebug, true);
  log->Write(Severity::kError, "network", "must not land");
  EXPECT_FALSE(stdfs::exists(logs / kAppLog));
}
#endif

TEST_F(LogTest, LevelAndSwitchDecideWhatIsWritten) {
  struct Case {
    Severity level;
    bool enabled;
    int written;  // of one line per severity, Error..Debug
  };
  const Case cases[] = {{Severity::kDebug, false, 0}, {Severity::kError, true, 1}, {Severity::kWarning, true, 2},
                        {Severity::kDebug, true, 4}};
  for (const Case& c : cases) {
    log_->Clear();
    log_->SetLevel(c.level, c.enabled);
    for (int s = 0; s <= 3; ++s) log_->Write(static_cast<Severity>(s), "network", "x");
    EXPECT_EQ(static_cast<int>(log_->Read({}).size()), c.written) << "level " << String(c.level);
  }
  // A new Log writes nothing until it is switched on.
  auto fresh = Log::Open(dir_.path() / "other", clock_);
  fresh->Write(Severity::kError, "network", "x");
  EXPECT_FALSE(stdfs::exists(dir_.path() / "other" / kAppLog));
}

TEST_F(LogTest, ReadMergesFilesByTimeFiltersAndLimits) {
  stdfs::create_directories(log_->Dir());
  WriteRaw(File(kCoreLog),
           "2027/01/15 10:00:02.0 [Warning] core warns\n"
           "2027/01/15 10:00:04.0 [Error] core fails\n"
           "  detail of the failure\n");
  WriteRaw(File(kAccessLog), "2027/01/15 10:00:03.0 from 127.0.0.1 accepted\n");
  WriteRaw(File(kAppLog),
           "2027/01/15 10:00:01.0 [Info] Qorv[net]: connecting\n"
           "2027/01/15 10:00:04.0 [Error] Qorv[core]: CORE stopped\n");
  auto all = log_->Read({});
  std::vector<std::string> texts;
  for (auto& l : all) texts.push_back(l.text);
  // Equal times keep the file order: core.log before app.log.
  EXPECT_EQ(texts, (std::vector<std::string>{"connecting", "core warns", "from 127.0.0.1 accepted",
                                             "core fails\n  detail of the failure", "CORE stopped"}));

  auto severe = log_->Read({"", Severity::kWarning, "core"});
  ASSERT_EQ(severe.size(), 3u);
  EXPECT_EQ(severe[2].text, "CORE stopped");
  EXPECT_EQ(log_->Read({"network", Severity::kDebug, ""}).size(), 2u);

  std::string many;
  for (int i = 0; i < 500; ++i) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "2027/01/15 %02d:%02d:%02d.0 [Info] Qorv[net]: line %d\n", 11 + i / 3600,
                  i / 60 % 60, i % 60, i);
    many += buf;
  }
  WriteRaw(File(kAppLog), many);
  auto last = log_->Read({"", Severity::kDebug, "line"}, 200);
  ASSERT_EQ(last.size(), 200u);
  EXPECT_EQ(last.front().text, "line 300");
  EXPECT_EQ(last.back().text, "line 499");
}

TEST_F(LogTest, MissingFilesReadAsEmpty) { EXPECT_TRUE(log_->Read({}).empty()); }

TEST(TailTest, SkipsOverlongLinesAndDropsOnlyACutLine) {
  TempDir dir;
  const auto p = dir.path() / "core.log";
  // A runaway line between two good ones must not hide the newer one.
  WriteRaw(p, "old\n" + std::string(300, 'x') + "\nnew\n");
  EXPECT_EQ(Tail(p, 1000, 100), (std::vector<std::string>{"old", "new"}));
  // A cut in the middle of a line drops that line only.
  WriteRaw(p, "aaaa\nbbbb\ncccc\n");
  EXPECT_EQ(Tail(p, 12), (std::vector<std::string>{"bbbb", "cccc"}));
  // A cut right after a line break drops nothing.
  EXPECT_EQ(Tail(p, 10), (std::vector<std::string>{"bbbb", "cccc"}));
  EXPECT_EQ(Tail(p, 9), (std::vector<std::string>{"cccc"}));
  EXPECT_TRUE(Tail(dir.path() / "missing.log").empty());
}

TEST_F(LogTest, AppLogOverTheCapIsHalvedAtALineBoundary) {
  log_->SetLevel(Severity::kDebug, true);
  stdfs::create_directories(log_->Dir());
  std::string big;
  int n = 0;
  while (big.size() < kMaxFileBytes) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "2027/01/15 10:00:00.%06d [Info] Qorv[net]: filler line number %07d\n", n % 1000000,
                  n);
    big += buf;
    ++n;
  }
  big.resize(kMaxFileBytes + 1);  // ends in a torn line, as after a crash
  WriteRaw(File(kAppLog), big);
  log_->Write(Severity::kInfo, "network", "after the cut");

  std::string expected = big.substr(big.size() / 2);
  expected.erase(0, expected.find('\n') + 1);
  const std::string now = ReadRaw(File(kAppLog));
  ASSERT_TRUE(now.starts_with(expected));
  EXPECT_LT(now.size(), kMaxFileBytes / 2 + 200);
  EXPECT_GT(now.size(), kMaxFileBytes / 2 - 200);
  internal::Stamp st;
  EXPECT_TRUE(internal::MatchStamp(now, st)) << now.substr(0, 80);
  // The torn last line (a crash mid-append) must not swallow the new entry.
  EXPECT_TRUE(now.ends_with("\n2027/01/15 11:00:00.123456 [Info] Qorv[net]: after the cut\n"));
}

TEST_F(LogTest, CoreLogsAreCappedBeforeACoreStart) {
  stdfs::create_directories(log_->Dir());
  std::string line = "2027/01/15 10:00:00.1 [Info] " + std::string(90, 'c') + "\n";
  std::string big;
  while (big.size() < 10 * kMaxFileBytes / 4) big += line;  // 10 MiB: far past the cap
  WriteRaw(File(kCoreLog), big);
  WriteRaw(File(kAccessLog), line);
  log_->CapCoreLogs();
  const std::string core = ReadRaw(File(kCoreLog));
  EXPECT_LE(core.size(), kMaxFileBytes / 2);
  EXPECT_GT(core.size(), kMaxFileBytes / 2 - line.size() - 1);
  EXPECT_EQ(core.size() % line.size(), 0u);
  EXPECT_TRUE(core.starts_with("2027/01/15"));
  EXPECT_EQ(ReadRaw(File(kAccessLog)), line);
}

TEST_F(LogTest, PruneDropsWhatIsOlderThanTheCutoff) {
  stdfs::create_directories(log_->Dir());
  // Now is 2027/01/15 11:00:00.123456789 local; 3 days back is 2027/01/12 11:00:00.123456789.
  WriteRaw(File(kAppLog),
           "2027/01/12 10:59:59.9 [Info] Qorv[net]: too old\n"
           "torn debris without a stamp\n"
           "2027/01/12 11:00:00.123456789 [Info] Qorv[net]: exactly at the cutoff\n"
           "2027/02/30 09:00:00.1 [Info] Qorv[net]: unreadable date stays\n"
           "2027/01/14 09:00:00.1 [Info] Qorv[net]: yesterday\n");
  const std::string coreText =
      "2027/01/11 09:00:00.1 [Error] old failure\n"
      "  its detail\n"
      "2027/01/14 09:00:00.1 [Error] recent failure\n"
      "  recent detail\n";
  WriteRaw(File(kCoreLog), coreText);
  WriteRaw(File(kAccessLog), "2027/01/11 09:00:00.1 old access\n");
  auto setMtime = [&](std::string_view name, WallTime t) {
    stdfs::last_write_time(File(name), file_clock::from_sys(time_point_cast<file_clock::duration>(t)));
  };
  // While a core runs its files are judged by their write time only.
  setMtime(kCoreLog, clock_.Now() - days(1));
  setMtime(kAccessLog, clock_.Now() - days(4));
  log_->Prune(3, /*coreRunning=*/true);
  EXPECT_EQ(ReadRaw(File(kCoreLog)), coreText);
  EXPECT_EQ(ReadRaw(File(kAccessLog)), "");
  EXPECT_EQ(ReadRaw(File(kAppLog)),
            "2027/01/12 11:00:00.123456789 [Info] Qorv[net]: exactly at the cutoff\n"
            "2027/02/30 09:00:00.1 [Info] Qorv[net]: unreadable date stays\n"
            "2027/01/14 09:00:00.1 [Info] Qorv[net]: yesterday\n");

  // With no core running its files lose their old entries line by line.
  log_->Prune(3, /*coreRunning=*/false);
  EXPECT_EQ(ReadRaw(File(kCoreLog)), "2027/01/14 09:00:00.1 [Error] recent failure\n  recent detail\n");

  log_->Prune(0);  // no retention set: nothing happens
  log_->Prune(1);
  EXPECT_EQ(ReadRaw(File(kAppLog)), "2027/02/30 09:00:00.1 [Info] Qorv[net]: unreadable date stays\n");
  EXPECT_EQ(ReadRaw(File(kCoreLog)), "");
}

TEST_F(LogTest, ClearRemovesAllThreeFiles) {
  log_->SetLevel(Severity::kDebug, true);
  log_->Write(Severity::kInfo, "network", "x");
  WriteRaw(File(kCoreLog), "2027/01/15 10:00:00.1 y\n");
  WriteRaw(File(kAccessLog), "2027/01/15 10:00:00.1 z\n");
  ASSERT_EQ(log_->Read({}).size(), 3u);
  log_->Clear();
  for (auto name : {kAppLog, kCoreLog, kAccessLog}) EXPECT_FALSE(stdfs::exists(File(name))) << name;
  log_->Write(Severity::kInfo, "network", "again");
  EXPECT_EQ(log_->Read({}).size(), 1u);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  log_->SetLevel(Severity::kDebug, true);
  constexpr int kThreads = 6, kEach = 150;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)log_->Read({"", Severity::kDebug, "writer"}, 10);
  });
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        log_->Write(Severity::kInfo, "network", "writer " + std::to_string(t) + " line " + std::to_string(i) +
                                                    std::string(static_cast<std::size_t>(i), '.'));
        if (i % 50 == 0) log_->Prune(30);
      }
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();
  const auto raw = Tail(File(kAppLog), 64u << 20);
  ASSERT_EQ(raw.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& l : raw) {
    internal::Stamp st;
    ASSERT_TRUE(internal::MatchStamp(l, st)) << l;
    ASSERT_TRUE(st.rest.starts_with("[Info] Qorv[net]: writer ")) << l;
  }
}

TEST_F(LogTest, SecretsNeverReachTheFileOrTheReader) {
  log_->SetLevel(Severity::kDebug, true);
  log_->AddSecret("probe-pass-9f3k");
  log_->Write(Severity::kInfo, "network", "inbound user probe password probe-pass-9f3k ready");
  log_->Write(Severity::kInfo, "network", R"(POST /auth/refresh {"refresh_token":"rt.abc.def"})");
  stdfs::create_directories(log_->Dir());
  WriteRaw(File(kCoreLog), "2027/01/15 10:00:00.1 [Info] proxy http://probe:probe-pass-9f3k@127.0.0.1:5000 up\n");
  const std::string file = ReadRaw(File(kAppLog));
  EXPECT_EQ(file.find("probe-pass-9f3k"), std::string::npos) << file;
  EXPECT_EQ(file.find("rt.abc.def"), std::string::npos) << file;
  for (const auto& line : log_->Read({})) {
    EXPECT_EQ(line.text.find("probe-pass-9f3k"), std::string::npos) << line.text;
  }
  // A query for the secret finds nothing: the lines are masked before matching.
  EXPECT_TRUE(log_->Read({"", Severity::kDebug, "probe-pass"}).empty());
}

}  // namespace
}  // namespace qorv::tunnellog

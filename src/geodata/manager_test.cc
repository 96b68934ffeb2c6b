// The manager against the service double's published geo files over HTTPS
// on loopback, with the faults a real mirror or a network can produce.
#include "geodata/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/double_process.h"
#include "base/crypto.h"
#include "base/fake_clock.h"
#include "base/json.h"

namespace qorv::geodata {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A clock that moves on by `step` each time it is read: every progress
// report finds the throttle's interval passed (or, with a zero step, never).
class TickingClock : public FakeClock {
 public:
  explicit TickingClock(std::chrono::milliseconds step) : step_(step) {}
  // Read number n, counted from 0, returns n times the step. With 250 ms the readings are 0, 250,
  // 500 and so on, each further apart than the 200 ms of kProgressEvery; with 0 ms the time stands
  // still.
  SteadyTime Steady() const override { return SteadyTime{} + step_ * reads_.fetch_add(1); }

 private:
  std::chrono::milliseconds step_;
  mutable std::atomic<long> reads_{0};
};

// An unreadable file yields "missing", which cannot equal a real digest, so comparing with an
// earlier digest also catches a file that has vanished.
std::string FileDigest(const stdfs::path& p) {
  auto data = fs::ReadFile(p, 64u << 20);
  return data ? Sha256Hex(*data) : std::string("missing");
}

// One service process and one transport serve the whole suite, while each test gets its own
// temporary folder and a fresh fault-free version 1. Request counts therefore carry over from test
// to test, but files do not.
class GeoManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = api::testing::DoubleProcess::Start();
    ASSERT_TRUE(d) << d.error().Text();
    // release() hands the process to a raw static pointer, so TearDownTestSuite has to delete it.
    double_ = d->release();
    auto t = api::NewPlatformTransport();
    ASSERT_TRUE(t);
    transport_ = new std::shared_ptr<api::HttpTransport>(*t);
  }
  static void TearDownTestSuite() {
    delete double_;
    delete transport_;
  }

  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qorv-geo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only the path is set here. Run creates the folder, and tests that plant files beforehand
    // call MakePrivateDir themselves.
    dir_ = root_ / "geodata";
    Publish(1, json::Value::MakeObject());
  }
  void TearDown() override {
    // The error code overload does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  // Sets the version the service offers and the faults it plays, keyed by file name. The service
  // outlives the test, so SetUp calls this with an empty object to clear what an earlier test
  // asked for.
  void Publish(int version, const json::Value& faults) {
    auto body = json::Value::MakeObject();
    body.Set("version", version);
    body.Set("faults", faults);
    auto r = double_->Control("POST", "geodata", body);
    ASSERT_TRUE(r) << r.error().Text();
  }
  static json::Value Fault(const std::string& file, const std::string& kind) {
    auto f = json::Value::MakeObject();
    f.Set(file, kind);
    return f;
  }

  // With no clock given, the manager paces its reports on the system clock.
  std::unique_ptr<Manager> Make(const Clock* clock = nullptr) {
    Options o;
    o.dir = dir_;
    o.baseUrl = "https://127.0.0.1:" + std::to_string(double_->Port()) + "/geodata/";
    o.transport = *transport_;
    o.caFile = double_->CaFile();
    o.clock = clock;
    // The callback runs on whichever thread applies the event, which may be a std::async one,
    // hence the atomic counter.
    o.onChange = [this] { ++changes_; };
    auto manager = std::make_unique<Manager>(std::move(o));
    return manager;
  }

  // Installs version 1 and returns the two files' digests.
  std::vector<std::string> InstallFirst(Manager& m) {
    // An EXPECT lets the helper go on and return a value; a failed install then also shows up as
    // "missing" digests.
    auto r = m.Download(Token());
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return {FileDigest(dir_ / "geoip.dat"), FileDigest(dir_ / "geosite.dat")};
  }

  bool PartFilesLeft() const {
    // The iterator throws when the folder does not exist, so call this after something has created
    // it.
    for (const auto& e : stdfs::directory_iterator(dir_)) {
      if (e.path().extension() == ".part") return true;
    }
    return false;
  }

  static api::testing::DoubleProcess* double_;
  static std::shared_ptr<api::HttpTransport>* transport_;
  stdfs::path root_, dir_;
  std::atomic<int> changes_{0};
};

api::testing::DoubleProcess* GeoManagerTest::double_ = nullptr;
std::shared_ptr<api::HttpTransport>* GeoManagerTest::transport_ = nullptr;

TEST_F(GeoManagerTest, InstallsVerifiedFilesAndReportsProgress) {
  // A step above the 200 ms throttle lets every report through.
  TickingClock clock(250ms);
  std::mutex mu;
  std::vector<double> seen;
  Options o;
  o.dir = dir_;
  o.baseUrl = "https://127.0.0.1:" + std::to_string(double_->Port()) + "/geodata/";
  o.transport = *transport_;
  o.caFile = double_->CaFile();
  o.clock = &clock;
  // The callback needs the manager, and the manager is built from the options that hold the
  // callback. The pointer is filled in after construction and before Download, which makes the
  // first call.
  Manager* self = nullptr;
  o.onChange = [&] {
    // GetState locks the manager's mutex, so this also relies on the callback being called with
    // that mutex released.
    const double p = self->GetState().progress;
    std::lock_guard lock(mu);
    seen.push_back(p);
  };
  Manager m(std::move(o));
  self = &m;
  EXPECT_FALSE(m.GetState().installed);
  EXPECT_EQ(m.InstalledDir(), "");

  ASSERT_TRUE(m.Download(Token()));
  const State s = m.GetState();
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.running);
  EXPECT_DOUBLE_EQ(s.progress, 1.0);
  EXPECT_EQ(s.error, "");
  // Two files of 1200 KiB make 2457600 bytes, and each is above the 1 MiB a file needs to count.
  EXPECT_EQ(s.bytes, 2 * 1200 * 1024);
  // "YYYY-MM-DDThh:mm:ssZ" has 20 characters; fractions of a second would make it longer.
  EXPECT_EQ(s.updatedAt.size(), 20u) << s.updatedAt;
  EXPECT_EQ(s.updatedAt.back(), 'Z');
  EXPECT_EQ(m.InstalledDir(), dir_.string());
  EXPECT_FALSE(PartFilesLeft());

  struct stat st{};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask 077 picks the permission bits of group and others, so mode 0700 gives 0.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the geo folder is owner-only";

  // Every body piece found the throttle's interval passed, so there were
  // many reports between the files' ends, never running back.
  std::lock_guard lock(mu);
  int between = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i) {
      EXPECT_GE(seen[i], seen[i - 1]);
    }
    // 0, 0.5 and 1 also occur without a progress report, from the start and the two installs, so
    // they do not count as reports.
    if (seen[i] > 0 && seen[i] < 1 && seen[i] != 0.5) ++between;
  }
  EXPECT_GT(between, 4);
}

TEST_F(GeoManagerTest, ProgressIsThrottledOnTheInjectedClock) {
  // A clock that never moves lets through only the first report of each file.
  TickingClock frozen(0ms);
  auto m = Make(&frozen);
  // FetchInto keeps the time of the last report per call, so the second file gets its first report
  // even on a frozen clock. One start and four events for each file make 1 + 2 * 4 = 9 changes,
  // within the bound of 11.
  ASSERT_TRUE(m->Download(Token()));
  // start, digest, first report, body done, installed for each file (the
  // digest of the second file and the installed event of the first count once each).
  EXPECT_LE(changes_.load(), 1 + 2 * 4 + 2);
}

TEST_F(GeoManagerTest, NoLengthMeansNoProgressUntilTheFileIsDone) {
  // Just the first file lacks a length; the second still sends one and reports progress as usual.
  Publish(1, Fault("geoip.dat", "no_length"));
  std::vector<double> seen;
  std::mutex mu;
  TickingClock clock(250ms);
  Options o;
  o.dir = dir_;
  o.baseUrl = "https://127.0.0.1:" + std::to_string(double_->Port()) + "/geodata/";
  o.transport = *transport_;
  o.caFile = double_->CaFile();
  o.clock = &clock;
  Manager* self = nullptr;
  o.onChange = [&] {
    const double p = self->GetState().progress;
    std::lock_guard lock(mu);
    seen.push_back(p);
  };
  Manager m(std::move(o));
  self = &m;
  ASSERT_TRUE(m.Download(Token()));
  EXPECT_TRUE(m.GetState().installed);
  std::lock_guard lock(mu);
  // The first file has no share to report, so progress jumps from 0 to 0.5 when it is installed.
  // Later values come from the second file and lie at 0.5 or above.
  for (double p : seen) EXPECT_TRUE(p == 0 || p >= 0.5) << p;
}

TEST_F(GeoManagerTest, FollowsHttpsRedirectsOnly) {
  Publish(1, Fault("geoip.dat", "redirect_https"));
  auto m = Make();
  ASSERT_TRUE(m->Download(Token()));
  EXPECT_TRUE(m->GetState().installed);
  // The moved address is asked once, so the body came from there and was not fetched a second
  // time.
  EXPECT_EQ(double_->CountRequests("/geodata/moved/geoip.dat"), 1);
}

// Every fault, on either file, after version 1 was installed and version 2
// published: the file at fault keeps its old bytes, no temporary file stays,
// and the error code is in the state until the next download.
TEST_F(GeoManagerTest, FaultsLeaveInstalledFilesIntact) {
  struct Case {
    std::string file, fault, code;
  } cases[] = {
      {"geoip.dat", "wrong_digest", "geodata_checksum_mismatch"},
      {"geosite.dat", "wrong_digest", "geodata_checksum_mismatch"},
      {"geoip.dat", "truncate", "geodata_download_failed"},
      {"geosite.dat", "truncate", "geodata_download_failed"},
      {"geoip.dat", "redirect_http", "geodata_download_failed"},
      {"geoip.dat", "missing", "geodata_download_failed"},
      {"geoip.dat", "long_digest", "geodata_download_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.fault);
    std::error_code ec;
    // The folder is emptied so that each row installs version 1 afresh and starts from the same
    // files.
    stdfs::remove_all(dir_, ec);
    Publish(1, json::Value::MakeObject());
    auto m = Make();
    const auto before = InstallFirst(*m);
    // The count covers the life of the service process, so the row compares it with the value
    // before its own download.
    const int movedBefore = double_->CountRequests("/geodata/moved/geoip.dat");
    Publish(2, Fault(c.file, c.fault));
    auto r = m->Download(Token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), c.code);
    const State s = m->GetState();
    EXPECT_EQ(s.error, c.code);
    EXPECT_FALSE(s.running);
    EXPECT_TRUE(s.installed) << "both files still count";
    EXPECT_FALSE(PartFilesLeft());
    // A fault on the first file ends the run before the second is fetched, so both keep their
    // version 1 bytes.
    if (c.file == "geoip.dat") {
      EXPECT_EQ(FileDigest(dir_ / "geoip.dat"), before[0]);
      EXPECT_EQ(FileDigest(dir_ / "geosite.dat"), before[1]);
    } else {
      // The first file passed its check and is the new one; the second is
      // the old one.
      EXPECT_NE(FileDigest(dir_ / "geoip.dat"), before[0]);
      EXPECT_EQ(FileDigest(dir_ / "geosite.dat"), before[1]);
    }
    // The plain http target must be refused before it is contacted, not after.
    if (c.fault == "redirect_http") {
      EXPECT_EQ(double_->CountRequests("/geodata/moved/geoip.dat"), movedBefore);
    }
  }
  // The next good download clears the error.
  Publish(3, json::Value::MakeObject());
  auto m = Make();
  ASSERT_TRUE(m->Download(Token()));
  EXPECT_EQ(m->GetState().error, "");
}

TEST_F(GeoManagerTest, StalledBodyIsCancelledOrTimedOutWithoutHarm) {
  auto m = Make();
  const auto before = InstallFirst(*m);
  Publish(2, Fault("geoip.dat", "stall"));

  // The user cancels: no error shown, old files in place.
  auto running = std::async(std::launch::async, [&] { return m->Download(Token()); });
  // Waits up to 500 * 10 ms = 5 s for the temporary file. Its presence shows that the body step
  // has begun, so the cancellation below meets a transfer under way.
  for (int i = 0; i < 500 && !stdfs::exists(dir_ / "geoip.dat.part"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(m->GetState().running);
  // A second start while one runs returns at once and changes nothing.
  EXPECT_TRUE(m->Download(Token()));
  EXPECT_TRUE(m->GetState().running);
  // Removal is refused while the download runs.
  auto removed = m->Remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Text().find("download in progress") != std::string::npos, true);
  // Cancel returns at once; the stalled download has up to 20 s to notice its token and clean up.
  m->Cancel();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), codes::kCancelled);
  State s = m->GetState();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(PartFilesLeft());
  EXPECT_EQ(FileDigest(dir_ / "geoip.dat"), before[0]);

  // The time limit runs out: a failure the user sees.
  CancelSource limit = CancelSource::WithTimeout(Token(), 1s);
  // The stall is still published, so the one-second limit is what ends this run. Its token does
  // not report kCancelled, which sends Download down the failure path and puts the code in the
  // state.
  r = m->Download(limit.GetToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "geodata_download_failed");
  EXPECT_EQ(m->GetState().error, "geodata_download_failed");
  EXPECT_FALSE(PartFilesLeft());
  EXPECT_EQ(FileDigest(dir_ / "geoip.dat"), before[0]);
  EXPECT_EQ(FileDigest(dir_ / "geosite.dat"), before[1]);
}

TEST_F(GeoManagerTest, RemoveDeletesTheFilesAndClearsTheError) {
  auto m = Make();
  InstallFirst(*m);
  Publish(2, Fault("geoip.dat", "wrong_digest"));
  // The failed download leaves version 1 installed and an error in the state, so Remove has both
  // files and an error to clear.
  ASSERT_FALSE(m->Download(Token()));
  ASSERT_TRUE(m->Remove());
  const State s = m->GetState();
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.bytes, 0);
  EXPECT_EQ(s.updatedAt, "");
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(stdfs::exists(dir_ / "geoip.dat"));
  EXPECT_FALSE(stdfs::exists(dir_ / "geosite.dat"));
  EXPECT_TRUE(m->Remove()) << "removing nothing is no error";
}

// The rows sit on either side of the limit: 1048576 bytes do not count and 1048577 do. In the
// first row just the second file counts, so `bytes` is 1048577; in the second row both do, giving
// 2097154.
TEST_F(GeoManagerTest, InstalledNeedsBothFilesAboveOneMebibyte) {
  auto m = Make();
  ASSERT_TRUE(fs::MakePrivateDir(dir_));
  struct Case {
    std::uint64_t ip, site;
    bool installed;
    std::int64_t bytes;
  } cases[] = {
      {1u << 20, (1u << 20) + 1, false, (1 << 20) + 1},
      {(1u << 20) + 1, (1u << 20) + 1, true, 2 * ((1 << 20) + 1)},
      {(1u << 20) + 1, 0, false, (1 << 20) + 1},
  };
  // One manager serves all rows without a download, since GetState looks at the disk again at each
  // call.
  for (const Case& c : cases) {
    for (auto [name, size] : {std::pair{"geoip.dat", c.ip}, std::pair{"geosite.dat", c.site}}) {
      (void)fs::RemoveFile(dir_ / name);
      // A size of 0 stands for an absent file: the old one was removed and none is written.
      if (size) {
        ASSERT_TRUE(fs::WriteFileAtomic(dir_ / name, std::string(size, 'g')));
      }
    }
    const State s = m->GetState();
    EXPECT_EQ(s.installed, c.installed) << c.ip << " " << c.site;
    EXPECT_EQ(s.bytes, c.bytes) << c.ip << " " << c.site;
    // The time needs both files, so it stays empty even when one of them counts and has a
    // modification time.
    EXPECT_EQ(s.updatedAt.empty(), !c.installed);
  }
}

TEST_F(GeoManagerTest, PlantedLinksAreNeitherCountedNorWrittenThrough) {
  ASSERT_TRUE(fs::MakePrivateDir(dir_));
  const stdfs::path outside = root_ / "victim";
  // At 1 MiB + 10 the target is large enough to count. If the links were followed, the manager
  // would report the files as installed, so the size cannot explain the refusal.
  ASSERT_TRUE(fs::WriteFileAtomic(outside, std::string((1u << 20) + 10, 'v')));
  // Links where the files and a temporary file would be.
  stdfs::create_symlink(outside, dir_ / "geoip.dat");
  stdfs::create_symlink(outside, dir_ / "geosite.dat");
  // Run removes this link before it creates the temporary file; writing through it would change
  // the target.
  stdfs::create_symlink(outside, dir_ / "geoip.dat.part");
  auto m = Make();
  EXPECT_FALSE(m->GetState().installed) << "a link is not an installed file";
  ASSERT_TRUE(m->Download(Token()));
  EXPECT_TRUE(m->GetState().installed);
  // A rename replaces the link itself and not what it points to, so a regular file stands here
  // afterwards.
  EXPECT_FALSE(stdfs::is_symlink(dir_ / "geoip.dat"));
  auto victim = fs::ReadFile(outside);
  ASSERT_TRUE(victim);
  EXPECT_EQ(*victim, std::string((1u << 20) + 10, 'v')) << "nothing was written through a link";
}

TEST_F(GeoManagerTest, UnsafeFolderIsAnInstallFailure) {
  ASSERT_TRUE(fs::MakePrivateDir(dir_));
  // chmod sets the mode exactly, whereas a mode given when creating the folder would be narrowed
  // by the umask. Write access for everyone makes MakePrivateDir refuse the folder.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const int asked = double_->CountRequests("/geodata/geoip.dat.sha256sum");
  auto m = Make();
  auto r = m->Download(Token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "geodata_install_failed");
  EXPECT_FALSE(stdfs::exists(dir_ / "geoip.dat.part"));
  // The digest is the first thing a run requests, so an unchanged count means that it stopped at
  // the folder check.
  EXPECT_EQ(double_->CountRequests("/geodata/geoip.dat.sha256sum"), asked) << "nothing is fetched into it";
}

}  // namespace
}  // namespace qorv::geodata

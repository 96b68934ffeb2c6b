/*
 * Tests the lock with real sockets in a private temporary folder, then what a forwarded start does
 * to the window. A test takes the lock with Recorder as its handler, makes a second start, either
 * as a new process or by another Acquire, and collects the arguments through WaitForArgs. The
 * handler runs on the lock's own thread, so received_ is guarded by mu_, and cv_ wakes the waiting
 * test. The last test needs no lock: it calls OnForwardedStart directly on a Bridge with a fake
 * window.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "shell/fake_webview_host.h"
#include "shell/gui.h"
#include "shell/gui_options.h"

extern char** environ;

namespace qorv::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets a folder of its own, so tests running side by side cannot meet on the same lock.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qorv-instance-" + *NewUuidV4());
    fs::create_directory(dir_);
    // Sets 0700 whatever the umask left, because Acquire refuses a folder that others can reach.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits (bounded) for the holder to receive a start's arguments.
  std::vector<std::string> WaitForArgs() {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so arguments that arrived before this call are not
    // missed. After 10 seconds without any, the result is an empty list and the caller's
    // comparison fails.
    cv_.wait_for(lock, 10s, [&] { return !received_.empty(); });
    // The entry stays in received_, so a second wait in the same test would return the first
    // delivery again.
    return received_.empty() ? std::vector<std::string>{} : received_.front();
  }
  SingleInstance::ArgsHandler Recorder() {
    // Captures the fixture, so a lock holding this handler must be gone before the fixture is; the
    // tests keep the lock in a local variable.
    return [this](const std::vector<std::string>& args) {
      std::lock_guard lock(mu_);
      received_.push_back(args);
      cv_.notify_all();
    };
  }

  fs::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> received_;
};

TEST_F(SingleInstanceTest, ASecondProgramStartHandsItsArgumentsToTheFirst) {
  const char* build = std::getenv("QORV_BUILD_DIR");
  if (!build) GTEST_SKIP() << "QORV_BUILD_DIR not set (run through ctest)";
  const std::string program = std::string(build) + "/src/shell/qorvsvpn";
  ASSERT_TRUE(fs::exists(program)) << program;

  auto held = SingleInstance::Acquire(kInstanceId, {}, Recorder(), dir_.string());
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  ASSERT_NE(*held, nullptr);

  // The real program, started again: it must find the lock in its runtime
  // folder, hand over its arguments and end with 0 without opening anything.
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_.string(), "QORVS_DATA_DIR=" + (dir_ / "data").string(),
                                  "PATH=/usr/bin:/bin"};
  // These pointers lead into the strings of env, which must stay unchanged until posix_spawn has
  // returned. The child sees these variables alone and inherits none of the test's own.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The space and the quotes show that an argument is neither split nor unquoted on its way.
  std::string a0 = program, a1 = "--autostart", a2 = "second start \"quoted\"";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  EXPECT_EQ(WaitForArgs(), (std::vector<std::string>{"--autostart", "second start \"quoted\""}));
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  // WNOHANG makes this a poll with a deadline; a plain waitpid would block for as long as the
  // child runs.
  while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the second start did not end";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(dir_ / "data")) << "the second start must not open the data";
}

TEST_F(SingleInstanceTest, TheLockPassesOnAndStaleSocketsAreReplaced) {
  {
    auto first = SingleInstance::Acquire("test.id", {}, Recorder(), dir_.string());
    ASSERT_TRUE(first.has_value() && *first);
    // This call is expected to deliver and not to hold, so it needs no handler.
    auto second = SingleInstance::Acquire("test.id", {"a", "b"}, nullptr, dir_.string());
    ASSERT_TRUE(second.has_value()) << second.error().Text();
    EXPECT_EQ(*second, nullptr);
    EXPECT_EQ(WaitForArgs(), (std::vector<std::string>{"a", "b"}));
    struct stat st{};
    ASSERT_EQ(::stat((dir_ / "test.id.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A holder that died leaves a socket file nobody listens on.
  const std::string stale = (dir_ / "test.id.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, stale.c_str());
  // bind fails on a path that exists, so success also shows that the first holder's socket file
  // was gone after its scope ended. Closing the descriptor does not remove the new file.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto next = SingleInstance::Acquire("test.id", {}, nullptr, dir_.string());
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_NE(*next, nullptr) << "the lock is free: this start must hold it";
}

TEST_F(SingleInstanceTest, RefusesAFolderOthersCanReach) {
  // Mode 0711: others may pass through the folder but not list or write it, and that is already
  // enough for a refusal.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  auto r = SingleInstance::Acquire("test.id", {}, nullptr, dir_.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), "instance_lock_failed");
}


TEST(ForwardedStartTest, OnlyALogonStartLeavesTheWindowAlone) {
  struct Case {
    std::vector<std::string> args;
    bool shows;
  };
  const Case cases[] = {
      {{}, true},
      {{"--autostart"}, false},
      {{"--api-base", "https://127.0.0.1:1/v1/mobile/", "--autostart"}, false},
      {{"--qorvs-core"}, true},     // not a core start once it reached the lock
      {{"--autostart=1"}, true},    // compared exactly
      {{"--Autostart"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new Bridge and window for each row keep one row's operations out of the next row's Ops.
    Bridge bridge(/*hidden=*/false);
    FakeWindow window;
    bridge.Startup(window);
    OnForwardedStart(bridge, c.args);
    const std::vector<std::string> want =
        c.shows ? std::vector<std::string>{"unminimise", "show"} : std::vector<std::string>{};
    EXPECT_EQ(window.Ops(), want);
    bridge.Shutdown(window);
  }
}

}  // namespace
}  // namespace qorv::shell

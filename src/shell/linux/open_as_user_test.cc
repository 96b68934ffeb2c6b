/*
 * Exercises both halves of the opener's start. The plan tests hand PlanLaunch an effective uid and
 * a fake account table, so they cover the root rules without being root. The launch tests start
 * real processes in a temporary folder: one has a shell report its identity, environment and
 * descriptors, and needs root and an account with uid 65534, otherwise it is skipped. The other
 * checks that a missing program and an unrunnable one both come back as errors.
 */
#include "shell/linux/open_as_user.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"

namespace qorv::shell::linux_open {
namespace {

namespace fs = std::filesystem;

// Account 1000 has group 100, so a test can tell the account's group from the uid. Account 2000
// has group 0 to provoke a refusal, and other ids, such as 4242, are unknown.
std::optional<Account> Accounts(uid_t uid) {
  if (uid == 1000) return Account{"alice", "/home/alice", 100};
  if (uid == 1001) return Account{"bob", "/home/bob", 1001};
  if (uid == 2000) return Account{"wheel", "/home/wheel", 0};
  return std::nullopt;
}

bool Has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}
// The '=' is part of the prefix, so a longer name that begins the same way does not count.
bool HasName(const std::vector<std::string>& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
}

// One row of the table. When error is set the plan fields are not looked at; when it is null, uid
// and gid must match exactly, while present and absentNames check only the entries they list.
struct PlanCase {
  const char* name;
  std::vector<std::string> env;
  // Expected: an error code, or who runs the opener and what it sees.
  const char* error = nullptr;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::string> present{};
  std::vector<std::string> absentNames{};
};

TEST(OpenAsUserTest, RootStartsTheOpenerAsTheInvokingUserOrNotAtAll) {
  // A mix on purpose: desktop entries that should pass, and root's LD_PRELOAD, PATH, HOME and
  // BROWSER, which should not.
  const std::vector<std::string> session{"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000",
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                                         "LD_PRELOAD=/tmp/evil.so", "PATH=/root/bin:/usr/bin", "HOME=/root",
                                         "BROWSER=/root/bin/b", "LANG=ru_RU.UTF-8"};
  // The extra entries go in front of the session; lookups take the first match, so an extra one
  // would win over a session entry of the same name.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), session.begin(), session.end());
    return extra;
  };
  // The bad ids fail at different points: "1000x" and "-1" at a non-digit, 99999999999 at its
  // eleven digits, and 4294967295 only at the upper bound, since its ten digits pass the length
  // check.
  const std::vector<PlanCase> cases = {
      {"sudo with uid and gid", with({"SUDO_UID=1000", "SUDO_GID=1002", "SUDO_USER=alice"}), nullptr, 1000, 1002,
       {"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "HOME=/home/alice", "USER=alice", "LOGNAME=alice",
        "LANG=ru_RU.UTF-8", "PATH=/usr/local/bin:/usr/bin:/bin"},
       {"LD_PRELOAD", "BROWSER", "SUDO_UID"}},
      {"sudo without a gid takes the account's group", with({"SUDO_UID=1000"}), nullptr, 1000, 100,
       {"HOME=/home/alice"}, {}},
      {"pkexec clears the environment: the session's usual places", {"PKEXEC_UID=1001"}, nullptr, 1001, 1001,
       {"XDG_RUNTIME_DIR=/run/user/1001", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1001/bus",
        "HOME=/home/bob", "USER=bob"},
       {"DISPLAY"}},
      {"pkexec wins over a stale sudo", with({"PKEXEC_UID=1001", "SUDO_UID=1000"}), nullptr, 1001, 1001, {}, {}},
      {"root's own session folders are not passed on",
       {"SUDO_UID=1000", "XDG_RUNTIME_DIR=/run/user/0", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus"},
       nullptr, 1000, 100,
       {"XDG_RUNTIME_DIR=/run/user/1000", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"}, {}},
      {"no invoking user", session, "open_url_refused"},
      {"empty SUDO_UID", with({"SUDO_UID="}), "open_url_refused"},
      {"invoked by root", with({"SUDO_UID=0", "SUDO_GID=0"}), "open_url_refused"},
      {"root group", with({"SUDO_UID=1000", "SUDO_GID=0"}), "open_url_refused"},
      {"account whose group is root", with({"PKEXEC_UID=2000"}), "open_url_refused"},
      {"not a number", with({"SUDO_UID=1000x"}), "open_url_refused"},
      {"negative", with({"SUDO_UID=-1"}), "open_url_refused"},
      {"the no-change id", with({"PKEXEC_UID=4294967295"}), "open_url_refused"},
      {"overflow", with({"SUDO_UID=99999999999"}), "open_url_refused"},
      {"bad SUDO_GID", with({"SUDO_UID=1000", "SUDO_GID=x"}), "open_url_refused"},
      {"no such account", with({"SUDO_UID=4242"}), "open_url_refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The uid 0 is passed in, so the root branch runs whoever executes the tests.
    auto plan = PlanLaunch(c.env, 0, Accounts);
    if (c.error) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().Code(), c.error);
      // A refusal carries no plan to look into.
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().Text();
    ASSERT_TRUE(plan->as.has_value());
    EXPECT_EQ(plan->as->uid, c.uid);
    EXPECT_EQ(plan->as->gid, c.gid);
    for (const auto& e : c.present) EXPECT_TRUE(Has(plan->env, e)) << e;
    for (const auto& n : c.absentNames) EXPECT_FALSE(HasName(plan->env, n)) << n;
    // Exactly one HOME shows that root's entry was left out, not just joined by a second one.
    EXPECT_EQ(std::count_if(plan->env.begin(), plan->env.end(), [](const std::string& e) { return e.rfind("HOME=", 0) == 0; }), 1);
  }
}

// SUDO_UID is set here but must have no effect, because 1234 is not root. The environment is
// compared whole, order included.
TEST(OpenAsUserTest, NotRootRunsAsItselfWithItsEnvironment) {
  const std::vector<std::string> env{"DISPLAY=:1", "HOME=/home/carol", "SUDO_UID=1000"};
  auto plan = PlanLaunch(env, 1234, Accounts);
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->as.has_value());
  EXPECT_EQ(plan->env, env);
}

// Gives each test its own folder with a random name, so parallel runs do not meet, and removes it
// afterwards.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qorv-launch-" + *NewUuidV4());
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as an empty string, which then fails the comparisons.
  std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(LaunchTest, TheChildTakesTheUsersIdentityAndNothingOfOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child changes its user";
  auto nobody = SystemAccount(65534);
  if (!nobody) GTEST_SKIP() << "no account with uid 65534 on this machine";
  // The child writes as that user: the folder must let it.
  fs::permissions(dir_, fs::perms::all, fs::perm_options::replace);
  ::chmod(dir_.c_str(), 01777);

  // Without SUDO_GID the group has to come from the real account database.
  auto plan = PlanLaunch({"SUDO_UID=65534", "DISPLAY=:7", "LD_PRELOAD=/nonexistent.so"}, 0, SystemAccount);
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();

  // A descriptor without close-on-exec, as libraries sometimes leave them.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 does not copy close-on-exec, so 57 would survive exec unless Launch marks it. The fixed
  // number lets the script look for it under /proc/self/fd.
  ASSERT_EQ(::dup2(leaked, 57), 57);
  const std::string out = (dir_ / "out").string();
  // Writes five lines in the order they are read below: uid, gid, all groups, four variables
  // joined by bars, and the state of descriptor 57.
  const std::string script = "{ id -u; id -g; id -G; echo \"$HOME|$DISPLAY|$LD_PRELOAD|$PATH\"; "
                             "[ -e /proc/self/fd/57 ] && echo leaked || echo closed; } > '" + out + "'";
  auto pid = Launch(*plan, "sh", {"-c", script});
  ::close(57);
  ::close(leaked);
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  int status = 0;
  // Launch does not wait, so the test reaps the child itself; only after that is the output file
  // complete.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::istringstream lines(Read(out));
  std::string uid, gid, groups, env, fd;
  std::getline(lines, uid);
  std::getline(lines, gid);
  std::getline(lines, groups);
  std::getline(lines, env);
  std::getline(lines, fd);
  EXPECT_EQ(uid, "65534");
  EXPECT_EQ(gid, std::to_string(plan->as->gid));
  std::istringstream g(groups);
  // id -G lists the supplementary groups as well, where a leftover group 0 would show.
  for (std::string one; g >> one;) EXPECT_NE(one, "0") << "the root group stayed: " << groups;
  // The two adjacent bars are the empty LD_PRELOAD.
  EXPECT_EQ(env, nobody->home + "|:7||/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(fd, "closed");
}

TEST_F(LaunchTest, AProgramThatCannotStartIsAnError) {
  // No identity in the plan, so no root is needed. The PATH holds only the test's folder, so an
  // installed xdg-open is not found.
  LaunchPlan plan{std::nullopt, {"PATH=" + dir_.string()}};
  auto missing = Launch(plan, "xdg-open", {"https://example.com/"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Code(), "open_url_failed");

  // Found on the path but not runnable by exec: the child's failure comes back.
  const fs::path fake = dir_ / "broken";
  { std::ofstream(fake) << "\x7f" "ELF garbage"; }
  // The execute bits get the file past the access check in the path search, so the error must come
  // from execve. The literal above is split because "\x7fE" would be read as one longer hex
  // escape.
  fs::permissions(fake, fs::perms::owner_all);
  auto broken = Launch(plan, "broken", {});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Code(), "open_url_failed");
}

}  // namespace
}  // namespace qorv::shell::linux_open

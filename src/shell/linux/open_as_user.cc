/*
 * Decides who a desktop program should run as, then starts it under that identity. PlanLaunch only
 * computes: from an environment, an effective uid and an account lookup it gives either a refusal
 * or a plan, so it can be tried with made-up accounts. Launch takes the plan as given and does the
 * system work: path search, group list, fork, identity change and exec. A close-on-exec pipe
 * between child and parent carries back the errno of whatever step failed before the program began
 * to run.
 */
#include "shell/linux/open_as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace qorv::shell::linux_open {
namespace {

// Takes the place of root's PATH in a root plan. Launch searches the plan's PATH too, so root's
// own directories do not decide which binary runs.
constexpr char kSafePath[] = "PATH=/usr/local/bin:/usr/bin:/bin";

// What the opener needs from our environment to reach the user's desktop
// session; everything else (root's settings, LD_* and the like) stays behind.
constexpr std::array<std::string_view, 13> kKeep{
    "DISPLAY",         "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY",
    "LANG",            "LANGUAGE",        "LC_ALL",          "LC_MESSAGES",              "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_TYPE", "XDG_DATA_DIRS",  "XDG_CONFIG_DIRS"};

// The first match wins. The '=' must follow the name directly, so "LANG" does not match
// "LANGUAGE=ru". "NAME=" gives an empty string, which callers tell apart from a missing entry.
std::optional<std::string> Get(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// A plain decimal id; anything else (signs, spaces, overflow) is not one.
std::optional<std::uint32_t> ParseId(const std::string& text) {
  // Ten digits are enough for 4294967295, and they keep n below 10^10, so the 64-bit sum cannot
  // wrap before the range check.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n >= 0xFFFFFFFFull) return std::nullopt;  // (uid_t)-1 means "no change" to setuid
  return static_cast<std::uint32_t>(n);
}

Error Refused(const std::string& why) {
  return Error(codes::kOpenUrlRefused, "will not start a browser as root: " + why);
}

}  // namespace

Result<LaunchPlan> PlanLaunch(const std::vector<std::string>& environment, uid_t euid, const AccountLookup& lookup) {
  if (euid != 0) return LaunchPlan{std::nullopt, environment};

  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::string source;
  // An empty variable counts as absent and lets the next source be tried. A malformed one does
  // not: a bad PKEXEC_UID leaves uid unset and is refused below, even when SUDO_UID is good.
  if (auto pk = Get(environment, "PKEXEC_UID"); pk && !pk->empty()) {
    source = "PKEXEC_UID";
    uid = ParseId(*pk);
  } else if (auto su = Get(environment, "SUDO_UID"); su && !su->empty()) {
    source = "SUDO_UID";
    uid = ParseId(*su);
    if (auto sg = Get(environment, "SUDO_GID"); sg && !sg->empty()) {
      gid = ParseId(*sg);
      if (!gid) return std::unexpected(Refused("SUDO_GID is not a group id"));
    }
  } else {
    return std::unexpected(Refused("the desktop user is unknown (start the program through sudo or pkexec)"));
  }
  if (!uid) return std::unexpected(Refused(source + " is not a user id"));
  if (*uid == 0) return std::unexpected(Refused("the invoking user is root"));
  if (gid && *gid == 0) return std::unexpected(Refused("the invoking group is root"));
  // An empty lookup function is treated like an unknown account.
  auto account = lookup ? lookup(*uid) : std::nullopt;
  if (!account) return std::unexpected(Refused("no account has the user id " + std::to_string(*uid)));

  LaunchPlan plan;
  // SUDO_GID wins over the account's group: SUDO_UID=1000 with SUDO_GID=1002 runs as 1000/1002,
  // and without it as 1000 with the group from the account.
  plan.as = Identity{*uid, gid ? *gid : account->gid, account->name};
  // The earlier group check saw only SUDO_GID. This one also catches an account whose own group is
  // 0.
  if (plan.as->gid == 0) return std::unexpected(Refused("the user's group is root"));
  const std::string runtime = "/run/user/" + std::to_string(*uid);
  // Kept values go in first, because the defaults below are added only where the name is still
  // missing. HOME, USER, LOGNAME and PATH are not on the list, so each ends up in the plan once.
  for (std::string_view name : kKeep) {
    auto v = Get(environment, name);
    if (!v) continue;
    // Root's own session folders are no use to the user (and not theirs to touch).
    if (name == "XDG_RUNTIME_DIR" && (*v == "/run/user/0" || v->empty())) continue;
    // Dropped here, the address is rebuilt below from the user's uid; for 1001 that is
    // unix:path=/run/user/1001/bus.
    if (name == "DBUS_SESSION_BUS_ADDRESS" && v->find("/run/user/0/") != std::string::npos) continue;
    plan.env.push_back(std::string(name) + "=" + *v);
  }
  // pkexec clears the environment: the session's usual places stand in.
  if (!Get(plan.env, "XDG_RUNTIME_DIR")) plan.env.push_back("XDG_RUNTIME_DIR=" + runtime);
  if (!Get(plan.env, "DBUS_SESSION_BUS_ADDRESS")) {
    plan.env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  }
  plan.env.push_back("HOME=" + account->home);
  plan.env.push_back("USER=" + account->name);
  plan.env.push_back("LOGNAME=" + account->name);
  plan.env.push_back(kSafePath);
  return plan;
}

std::optional<Account> SystemAccount(uid_t uid) {
  // sysconf may give -1 for "no fixed limit"; then 16384 bytes are the start. The buffer doubles
  // on ERANGE until it reaches 1 MiB. No entry and a failed lookup both leave found null and give
  // nullopt.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (!found) return std::nullopt;
  // The pw fields point into buf, so they are copied out as strings before it goes away.
  return Account{pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : "/", pw.pw_gid};
}

Result<pid_t> Launch(const LaunchPlan& plan, const std::string& program, const std::vector<std::string>& args) {
  // Everything the child needs is made here: between fork and exec only
  // async-signal-safe calls are allowed (other threads may hold locks).
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    std::string dirs = Get(plan.env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    path.clear();
    // Empty entries are skipped rather than read as the current folder. For "/usr/bin:/bin" (13
    // characters) start goes 0, 9, 14, and 14 ends the loop.
    for (std::size_t start = 0; start <= dirs.size();) {
      std::size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start);
      if (!candidate.empty()) {
        candidate += "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
          path = candidate;
          break;
        }
      }
      start = end + 1;
    }
    if (path.empty()) return Fail(codes::kOpenUrlFailed, program + " is not installed");
  }

  std::vector<gid_t> groups;
  if (plan.as) {
    int n = 32;
    for (int tries = 0; tries < 8; ++tries) {
      groups.resize(static_cast<std::size_t>(n));
      int got = n;
      if (::getgrouplist(plan.as->name.c_str(), plan.as->gid, groups.data(), &got) >= 0) {
        groups.resize(static_cast<std::size_t>(got));
        break;
      }
      // On a short buffer getgrouplist reports the needed count: with 40 groups the first try at
      // 32 fails and the second uses 40. If it reports no larger number, the size doubles.
      n = got > n ? got : n * 2;
    }
    std::erase(groups, gid_t{0});  // never the root group
    // With group 0 removed nothing may be left, so the primary group alone is set.
    if (groups.empty()) groups.push_back(plan.as->gid);
  }
  std::string home = Get(plan.env, "HOME").value_or("/");

  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  // These pointers, like those in envp, refer to the strings in argvText and envText; neither
  // vector may change before exec.
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = plan.env;
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipeFds[2];
  // A successful exec closes the child's write end, which the parent reads as end of file.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    return Fail(codes::kOpenUrlFailed, std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return Fail(codes::kOpenUrlFailed, std::string("fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    auto die = [&](int err) {
      [[maybe_unused]] auto w = ::write(pipeFds[1], &err, sizeof err);
      ::_exit(127);
    };
    if (plan.as) {
      // The order is forced: after setuid the process no longer has the right to change its groups
      // or gid.
      if (::setgroups(groups.size(), groups.data()) != 0) die(errno);
      if (::setgid(plan.as->gid) != 0) die(errno);
      if (::setuid(plan.as->uid) != 0) die(errno);
      // A way back to root means the drop did not hold.
      if (::setuid(0) == 0 || ::geteuid() == 0) die(EPERM);
      // Entered after the drop, so the user's own rights decide whether the home folder is
      // reachable.
      if (::chdir(home.c_str()) != 0 && ::chdir("/") != 0) die(errno);
    }
    // No descriptor of ours reaches the browser, and it starts with plain signals.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    // A blocked signal mask and an ignored SIGPIPE would both survive exec. The descriptors were
    // only marked close-on-exec, so the pipe can still report a failing execve.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(path.c_str(), argv.data(), envp.data());
    die(errno);
  }
  ::close(pipeFds[1]);
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(pipeFds[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  // A full int means the program never ran. The child has exited or is about to, so it is reaped
  // here and leaves no zombie.
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Fail(codes::kOpenUrlFailed, program + ": " + std::strerror(childErr));
  }
  // From here on the caller owns the pid and has to wait for it.
  return pid;
}

}  // namespace qorv::shell::linux_open

// Starting a desktop program for the person at the desktop while this process
// runs as root (it does, for the TUN adapter): the program must get that
// person's identity, never root's.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qorv::shell::linux_open {

// What the password database says about an account.
struct Account {
  std::string name;
  std::string home;
  gid_t gid = 0;
};
using AccountLookup = std::function<std::optional<Account>(uid_t)>;

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // for the supplementary groups
};

// How to start the opener: as whom (none: as this process is) and with which
// environment ("NAME=value" entries).
struct LaunchPlan {
  std::optional<Identity> as;
  std::vector<std::string> env;
};

// The decision, from the process's environment and effective uid alone.
// Not root: run as we are, environment unchanged. Root: the invoking user
// comes from PKEXEC_UID, else SUDO_UID (with SUDO_GID); the opener then runs
// with that user's uid, gid, HOME, USER and LOGNAME, and keeps only what
// reaches the desktop session (display, Wayland, runtime folder, session bus,
// X authority, locale, desktop name). Root with no known user (or one that
// is root itself) is refused with "open_url_refused": a browser must never
// run as root.
Result<LaunchPlan> PlanLaunch(const std::vector<std::string>& environment, uid_t euid, const AccountLookup& lookup);

// The password database.
std::optional<Account> SystemAccount(uid_t uid);

// Starts `program` (found on the plan's PATH) with `args` following the plan,
// without waiting for it. The identity is taken in the child before exec:
// supplementary groups, then gid, then uid; a child that cannot take it, or
// could become root again, never runs the program. Gives the child's pid.
Result<pid_t> Launch(const LaunchPlan& plan, const std::string& program, const std::vector<std::string>& args);

}  // namespace qorv::shell::linux_open

/*
 * Keeps autostart on Linux as one file whose presence is the whole state. The constructor settles
 * the configuration folder once, and EntryPath derives the entry's place from it for the other
 * methods. Enable validates the executable completely before it creates the folder and writes the
 * entry atomically, so a refusal leaves an existing entry untouched.
 */
#include "autostart/linux/xdg_autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"

namespace qorv::autostart {
namespace {

namespace stdfs = std::filesystem;

// The entry runs the program at every logon; whoever can replace the program
// (or its folder's entries) would be run in its place, so both must be
// writable by their owner only, and that owner must be root or this user.
Result<void> CheckNotReplaceable(const stdfs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return Fail(codes::kAutostartFailed, "cannot inspect " + p.string());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(codes::kAutostartFailed, p.string() + " is writable by other users");
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Fail(codes::kAutostartFailed, p.string() + " belongs to another user");
  }
  return {};
}

}  // namespace

XdgAutostart::XdgAutostart(stdfs::path configHome) : configHome_(std::move(configHome)) {
  if (!configHome_.empty()) return;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME. If neither is absolute the folder
  // stays empty, which Enable and Disable report as an error and Enabled as false.
  if (xdg && xdg[0] == '/') {
    configHome_ = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    configHome_ = stdfs::path(home) / ".config";
  }
}

stdfs::path XdgAutostart::EntryPath() const { return configHome_ / "autostart" / "qorv-vpn.desktop"; }

Result<void> XdgAutostart::Enable(const stdfs::path& executable) {
  if (configHome_.empty()) return Fail(codes::kAutostartFailed, "no configuration folder (HOME is not set)");
  // Built first because it refuses relative paths, so the checks below see an absolute path with a
  // parent folder.
  auto entry = DesktopEntry(executable.string());
  if (!entry) return Fail(entry.error());
  std::error_code ec;
  if (!stdfs::is_regular_file(executable, ec)) {
    return Fail(codes::kAutostartFailed, executable.string() + " is not a file");
  }
  if (auto r = CheckNotReplaceable(executable); !r) return r;
  if (auto r = CheckNotReplaceable(executable.parent_path()); !r) return r;
  if (auto r = fs::MakeDirs(EntryPath().parent_path()); !r) {
    return Fail(Error(codes::kAutostartFailed, "create the autostart folder").WithCause(r.error()));
  }
  if (auto r = fs::WriteFileAtomic(EntryPath(), *entry); !r) {
    return Fail(Error(codes::kAutostartFailed, "write the autostart entry").WithCause(r.error()));
  }
  return {};
}

Result<void> XdgAutostart::Disable() {
  if (configHome_.empty()) return Fail(codes::kAutostartFailed, "no configuration folder (HOME is not set)");
  (void)fs::RemoveFile(EntryPath());
  std::error_code ec;
  // The removal's own result is dropped; what counts is whether the entry is still there.
  // symlink_status does not follow links, so a dangling link also counts as present.
  const bool present = stdfs::exists(stdfs::symlink_status(EntryPath(), ec));
  if (present) return Fail(codes::kAutostartFailed, "the autostart entry could not be removed");
  return {};
}

// Looks only for the file; its contents, and whether they name this executable, are not examined.
bool XdgAutostart::Enabled() {
  std::error_code ec;
  return !configHome_.empty() && stdfs::is_regular_file(EntryPath(), ec);
}

std::unique_ptr<Autostart> NewAutostart() { return std::make_unique<XdgAutostart>(); }

}  // namespace qorv::autostart

// Starting the program when the current user logs on, with "--autostart" so
// that it knows who started it.
//
// Windows: a Task Scheduler task "\QorvsVPN\<user's SID>" registered through
// schtasks.exe, run with the user's highest rights. Linux: an XDG autostart
// entry, which every desktop session honours and shows in its own start-up
// settings.
//
// Every failure has the code "autostart_failed"; its message (which may hold
// the system tool's own output) is for the log only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::autostart {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Creates or replaces the start-at-logon entry for the executable.
  virtual Result<void> Enable(const std::filesystem::path& executable) = 0;
  // Removes the entry; succeeds only when it is confirmed gone.
  virtual Result<void> Disable() = 0;
  virtual bool Enabled() = 0;
};

std::unique_ptr<Autostart> NewAutostart();

inline constexpr std::string_view kFlag = "--autostart";
inline constexpr std::string_view kTaskFolder = "QorvsVPN";

// Pieces of the Windows task, portable so they are tested here.

// "\QorvsVPN\" followed by the user's SID text.
std::string TaskName(std::string_view sid);
// The task definition (UTF-8 text of the document that is stored as UTF-16).
std::string TaskXml(std::string_view userName, std::string_view executable);
// UTF-16 little-endian bytes with the byte-order mark FF FE.
std::string Utf16LeWithBom(std::string_view utf8);
// Character data for XML: & < > " ' escaped.
std::string EscapeXml(std::string_view text);
// One argument quoted for CreateProcess so that the C runtime's command-line
// parser gives it back unchanged.
std::string QuoteWindowsArg(std::string_view arg);

// The XDG desktop entry that starts executable with the flag; fails for a
// path that is not absolute or holds control characters.
Result<std::string> DesktopEntry(std::string_view executable);

}  // namespace qorv::autostart

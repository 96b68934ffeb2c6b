/*
 * Builds the texts that register the program to start at logon; nothing here touches the system.
 * For Windows, TaskXml produces the task definition with its inputs passed through EscapeXml,
 * Utf16LeWithBom turns that into the bytes to store, and TaskName and QuoteWindowsArg shape the
 * schtasks.exe command line. For Linux, DesktopEntry checks the path and returns the whole entry.
 * The functions share no state, so order matters only where one's output feeds the next.
 */
#include "autostart/autostart.h"

#include <cstdint>

namespace qorv::autostart {
namespace {

// The folder part of a Windows path (either separator).
std::string_view Folder(std::string_view path) {
  // The last separator splits the path: in "C:\Apps\q.exe" it is at index 7, which gives
  // "C:\Apps". The result is a view into path and must not outlive it.
  const std::size_t sep = path.find_last_of("\\/");
  if (sep == std::string_view::npos) return {};
  // "C:\x.exe" keeps its root's separator.
  if (sep == 2 && path.size() > 1 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, sep);
}

}  // namespace

std::string TaskName(std::string_view sid) {
  std::string out = "\\";
  out += kTaskFolder;
  out += '\\';
  out += sid;
  return out;
}

// Makes a single pass over the input, so an "&" just written is not escaped again: "a&<" becomes
// "a&amp;&lt;". The bytes of multi-byte UTF-8 characters reach the default case and are kept.
std::string EscapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string TaskXml(std::string_view userName, std::string_view executable) {
  const std::string user = EscapeXml(userName);
  std::string x;
  // The declaration says UTF-16 while x is still UTF-8, so the text must go through Utf16LeWithBom
  // before it is stored.
  x += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  x += "  <RegistrationInfo><Description>Qorv VPN</Description></RegistrationInfo>\n";
  x += "  <Triggers>\n";
  // The UserId confines the trigger to this user's logon; without it the logon of any user would
  // fire it. PT5S is a delay of five seconds.
  x += "    <LogonTrigger><Enabled>true</Enabled><UserId>" + user + "</UserId><Delay>PT5S</Delay></LogonTrigger>\n";
  x += "  </Triggers>\n";
  x += "  <Principals>\n";
  // This id must match the Context of Actions below, which ties the command to this account and
  // run level.
  x += "    <Principal id=\"Author\">\n";
  x += "      <UserId>" + user + "</UserId>\n";
  x += "      <LogonType>InteractiveToken</LogonType>\n";
  x += "      <RunLevel>HighestAvailable</RunLevel>\n";
  x += "    </Principal>\n";
  x += "  </Principals>\n";
  x += "  <Settings>\n";
  x += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n";
  x += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n";
  x += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n";
  x += "    <AllowHardTerminate>true</AllowHardTerminate>\n";
  x += "    <StartWhenAvailable>false</StartWhenAvailable>\n";
  x += "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n";
  x += "    <IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle></IdleSettings>\n";
  x += "    <AllowStartOnDemand>true</AllowStartOnDemand>\n";
  x += "    <Enabled>true</Enabled>\n";
  x += "    <Hidden>false</Hidden>\n";
  x += "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n";
  x += "    <WakeToRun>false</WakeToRun>\n";
  // PT0S means no time limit; with a limit the scheduler would stop a program meant to keep
  // running.
  x += "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n";
  x += "    <Priority>6</Priority>\n";
  x += "  </Settings>\n";
  x += "  <Actions Context=\"Author\">\n";
  x += "    <Exec><Command>" + EscapeXml(executable) + "</Command><Arguments>" + std::string(kFlag) +
       "</Arguments><WorkingDirectory>" + EscapeXml(Folder(executable)) + "</WorkingDirectory></Exec>\n";
  x += "  </Actions>\n";
  x += "</Task>\n";
  return x;
}

std::string Utf16LeWithBom(std::string_view s) {
  std::string out = "\xFF\xFE";
  auto unit = [&out](std::uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // U+FFFD with a length of 1 is the fallback: a byte that starts no complete sequence is
    // replaced alone, and decoding resumes at the next byte.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    // Checks the bounds before reading, so bits(k) may be called only after cont(k) has held.
    auto cont = [&](std::size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto bits = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && cont(1)) {
      cp = ((c & 0x1Fu) << 6) | bits(1);
      len = 2;
      // The range checks refuse overlong forms, surrogates and values above U+10FFFF. Such a
      // sequence is consumed whole and yields one U+FFFD: C0 80 decodes to 0, which is below 0x80.
      if (cp < 0x80) cp = 0xFFFD;
    } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      cp = ((c & 0x0Fu) << 12) | (bits(1) << 6) | bits(2);
      len = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      cp = ((c & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += len;
    if (cp >= 0x10000) {
      // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D
      // give D83D and whose lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string QuoteWindowsArg(std::string_view arg) {
  // An empty argument must still be quoted, or it would vanish from the command line. Backslashes
  // alone need no quotes.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows, so trailing backslashes are doubled; otherwise the last one would
  // escape it. "C:\a b\" thus ends in two backslashes and a quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

Result<std::string> DesktopEntry(std::string_view exe) {
  if (exe.empty() || exe.front() != '/') return Fail(codes::kAutostartFailed, "the executable's path is not absolute");
  for (char c : exe) {
    // A newline would end the Exec line and let the rest of the path add keys of its own. The cast
    // keeps UTF-8 bytes, negative where char is signed, from counting as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail(codes::kAutostartFailed, "the executable's path holds a control character");
    }
  }
  // The Exec value is quoted as one argument (", `, $ and \ escaped inside
  // the quotes), "%" doubled so that it is no field code, and then written as
  // a desktop-entry string, in which a backslash is itself escaped.
  std::string quoted = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // This second layer must come after the quoting: a "$" in the path is "\$" in quoted and "\\$"
  // in value, and one backslash ends up as four.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  std::string entry;
  entry += "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=Qorv VPN\n";
  entry += "Exec=" + value + " " + std::string(kFlag) + "\n";
  entry += "Terminal=false\n";
  entry += "X-GNOME-Autostart-enabled=true\n";
  return entry;
}

}  // namespace qorv::autostart

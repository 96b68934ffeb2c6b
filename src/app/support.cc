// The log screen and the support screen: log level and retention, reading
// and exporting the connection log, the diagnostics report, the process list.
#include <cstdio>
#include <ctime>

#include "app/service.h"
#include "base/error_codes.h"
#include "app/settings_rules.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/time_text.h"

namespace qorv::app {
namespace {

using tunnellog::Severity;

// Serves the log and support screens from one source, the log object, with the stored settings
// deciding its level and how long lines are kept. Reading and exporting share one filter builder,
// and the export and the report share the line format and the routine that writes the file.
// Commands that change a setting save it, announce the change, and then return the save error or a
// new View. The report combines the stored settings, the View and the system's network facts into
// sections of "key: value" rows, ending with the newest log lines.
constexpr std::size_t kLogsShown = 500;
// Applies to the report only; an exported log holds all the lines that match.
constexpr std::size_t kReportLines = 300;
constexpr auto kPruneEvery = std::chrono::hours(6);

// An unknown source sets no source in the filter instead of failing; the export's header calls
// this "all". "Important" raises the minimum to warnings.
tunnellog::Filter MakeFilter(const std::string& source, bool important, const std::string& query) {
  tunnellog::Filter f;
  if (source == tunnellog::kSourceCore || source == tunnellog::kSourceNetwork) f.source = source;
  f.minimum = important ? Severity::kWarning : Severity::kDebug;
  f.query = query;
  return f;
}

// "2026-12-15 09:09:21 +03:00"
std::string HeaderTime(WallTime t) {
  // The sign is printed on its own and the digits come from the absolute offset in seconds. For
  // -1800 the hours are 0 and the minutes 1800 / 60 % 60 = 30, giving "-00:30"; signed division
  // would lose the minus. For 19800 the result is "+05:30".
  const LocalTime p = ToLocal(t);
  const long a = p.offset < 0 ? -p.offset : p.offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %c%02ld:%02ld", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return buf;
}

// "20261215-090921"
std::string FileStamp(WallTime t) {
  // Local time without colons, which Windows does not allow in file names. tm_year counts from
  // 1900 and tm_mon from 0, so 126 and 11 become 2026 and 12.
  const LocalTime p = ToLocal(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  return buf;
}

// JSON quoting escapes line breaks and quotes, so a query stays on the one filter line of the
// export.
std::string Quoted(const std::string& s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

void Item(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append(": ").append(value).push_back('\n');
}
// A separate name: with an overload, a text literal would pick the bool one.
void ItemFlag(std::string& out, std::string_view key, bool value) { Item(out, key, value ? "true" : "false"); }
void Section(std::string& out, std::string_view name) { out.append("\n[").append(name).append("]\n"); }

}  // namespace

// Brings the log into line with the settings record passed in. Callers run it after a save and
// pass what the store then holds, not what was asked for.
void Service::applyLogLevel(const store::Settings& s) {
  const std::string level = EffectiveLogLevel(s);
  // Empty stands for off, whether chosen or simply not set. The severity passed here has no
  // matching choice in the settings; the false is what matters.
  if (level.empty()) {
    log_->SetLevel(Severity::kDebug, false);
    return;
  }
  // The severity is found by comparing its lower-case name with the level, so the log's names must
  // stay equal to the four words that EffectiveLogLevel returns.
  for (Severity sev : {Severity::kError, Severity::kWarning, Severity::kInfo, Severity::kDebug}) {
    std::string name(tunnellog::String(sev));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == level) log_->SetLevel(sev, true);
  }
}

void Service::pruneLogs() {
  // Prunes once at the start and then after each full sleep of six hours. A true result from
  // SleepFor ends the loop. The settings are read again in each round, so a new retention takes
  // effect without a restart.
  do {
    log_->Prune(EffectiveRetention(store_->Settings()));
  } while (!clock_.SleepFor(lifetimeToken_, kPruneEvery));
}

CommandResult Service::setLogLevel(const std::string& level) {
  // Off is stored as the word "off", because an empty level would fall through to the older
  // core-log switch.
  if (level != "off" && level != "error" && level != "warning" && level != "info" && level != "debug") {
    return std::unexpected(MakeUserError(codes::kBadRequest));
  }
  auto saved = store_->UpdateSettings([&](store::Settings& s) {
    s.logLevel = level;
    s.coreLog = false;
  });
  // Reads the store again instead of using the argument: after a failed save the log keeps the
  // level that is really stored.
  applyLogLevel(store_->Settings());
  changed();
  if (!saved) return std::unexpected(saved.error());
  return View();
}

CommandResult Service::setLogRetention(std::int64_t days) {
  // Compared as 64-bit before the cast below, so 4294967299, which would narrow to 3, is refused.
  if (days != 1 && days != 3 && days != 7) return std::unexpected(MakeUserError(codes::kBadRequest));
  auto saved = store_->UpdateSettings([&](store::Settings& s) { s.logRetentionDays = static_cast<int>(days); });
  log_->Prune(static_cast<int>(days));
  changed();
  if (!saved) return std::unexpected(saved.error());
  return View();
}

CommandResult Service::logs(const std::string& source, bool important, const std::string& query) {
  std::vector<tunnellog::Line> lines = log_->Read(MakeFilter(source, important, query));
  const std::size_t total = lines.size();
  const std::size_t skip = total > kLogsShown ? total - kLogsShown : 0;
  json::Value list = json::Value::MakeArray();
  for (std::size_t i = skip; i < total; ++i) list.Push(tunnellog::ToJson(lines[i]));
  return json::Writer().Put("lines", std::move(list)).Put("total", static_cast<std::int64_t>(total)).Take();
}

std::string Service::renderLine(const tunnellog::Line& line) const {
  // 26 is the width of the time text below, "2026/12/15 09:09:21.000123", so lines without a time
  // stay in column with the others.
  std::string when(26, ' ');
  if (line.time != WallTime{}) {
    const LocalTime p = ToLocal(line.time);
    // The remainder after whole seconds gives the fraction, padded to six digits: 123 microseconds
    // print as ".000123".
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(line.time.time_since_epoch()).count() %
                        1'000'000;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06lld", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                  p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, static_cast<long long>(micros));
    when = buf;
  }
  return when + " [" + line.level + "] " + (line.source == tunnellog::kSourceCore ? "core" : "net") + ": " +
         line.text;
}

// Turns each "\n" into "\r\n" and returns the path of the saved file. Callers pass text with bare
// "\n" ends; a "\r\n" already present would get a second "\r".
Result<std::string> Service::saveText(const std::string& fileName, std::string text) {
  std::string crlf;
  // Room for one extra character in 32 is an estimate that saves reallocations; the string still
  // grows if lines are shorter.
  crlf.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  // A SaveFile option takes over completely: it gets the suggested name and the converted text,
  // and its result is returned unchanged. Without it the file goes to "exports" under the data
  // directory, which is created when needed.
  if (opts_.SaveFile) return opts_.SaveFile(fileName, crlf);
  const fs::Path dir = fs::Path(opts_.DataDir) / "exports";
  if (auto r = fs::MakeDirs(dir); !r) return std::unexpected(r.error());
  const fs::Path path = dir / fileName;
  if (auto r = fs::WriteFileAtomic(path, crlf); !r) return std::unexpected(r.error());
  return path.string();
}

CommandResult Service::exportLog(const std::string& source, bool important, const std::string& query) {
  const std::vector<tunnellog::Line> lines = log_->Read(MakeFilter(source, important, query));
  // Taken once, so the header and the file name carry the same time.
  const WallTime now = clock_.Now();
  std::string text = "Qorv connection log, " + HeaderTime(now) + "\n";
  text += "app " + opts_.Version + ", " + opts_.Device.Model + ", Windows " + opts_.Device.OSVersion + "\n";
  const bool sourceSet = source == tunnellog::kSourceCore || source == tunnellog::kSourceNetwork;
  bool queryBlank = query.find_first_not_of(" \t\r\n") == std::string::npos;
  // The filter line appears only if something narrows the log. An unknown source does not count,
  // and neither does a query of blanks alone.
  if (sourceSet || important || !queryBlank) {
    text += "filter: source=" + (sourceSet ? source : std::string("all")) +
            ", min=" + (important ? "warning" : "debug") + ", query=" + Quoted(query) + "\n";
  }
  text += "\n";
  for (const auto& l : lines) text += renderLine(l) + "\n";
  auto path = saveText("Qorv-log-" + FileStamp(now) + ".txt", std::move(text));
  // The detailed cause is replaced by one code for the page, as in saveReport.
  if (!path) return std::unexpected(MakeUserError(codes::kFileFailed));
  return json::Writer().Put("path", *path).Take();
}

// Shows a custom DNS server as "***" and domains, split applications and system DNS servers as
// counts, so the rows do not reveal them. Keep new rows to the same rule, since the owner sends
// this text to others.
std::string Service::supportReport() {
  const store::Settings s = store_->Settings();
  const store::Connection& c = s.connection;
  const WallTime now = clock_.Now();
  // The references to the tunnel and connection objects point into this value, so it has to live
  // until the report is finished.
  const json::Value view = View();
  const json::Value& tunnel = *view.Find("tunnel");
  // A missing key reads as empty, which lets the optional rows below be left out with a simple
  // test.
  auto tv = [&](std::string_view key) { return tunnel.Find(key) ? tunnel.Find(key)->AsString() : std::string(); };

  std::string out = "Qorv diagnostics report\n";
  Item(out, "generated", HeaderTime(now));
  out += "This file was created on the computer and is sent only by its owner.\n";

  Section(out, "app");
  Item(out, "version", opts_.Version + " windows");
  Item(out, "engine", "qorv-core " + opts_.Version);
  Item(out, "language", view.Find("language")->AsString());

  Section(out, "device");
  Item(out, "windows", opts_.Device.OSVersion);
  Item(out, "model", opts_.Device.Model);
  {
    const LocalTime p = ToLocal(now);
    // Zeroed because strftime leaves the buffer's contents unspecified when it returns 0; the zone
    // then shows as empty brackets.
    char zone[64] = {};
    std::strftime(zone, sizeof zone, "%Z", &p.tm);
    const long a = p.offset < 0 ? -p.offset : p.offset;
    char name[32];
    std::snprintf(name, sizeof name, "UTC%c%02ld:%02ld", p.offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    Item(out, "timezone", std::string(name) + " (" + zone + ")");
  }

  Section(out, "vpn");
  const std::string status = tv("status");
  Item(out, "state", status);
  if (!tv("stage").empty()) Item(out, "stage", tv("stage"));
  if (!tv("error").empty()) Item(out, "error", tv("error"));
  // Location, transport and byte counts are written only while connected; in other states the rows
  // are absent, not empty.
  if (status == "connected") {
    Item(out, "location", tv("locationName"));
    Item(out, "connected_since", tv("since"));
    Item(out, "transport", tv("transport"));
    ItemFlag(out, "smart_auto", tunnel.Find("auto") && tunnel.Find("auto")->AsBool());
    const auto rx = tunnel.Find("rxBytes") ? tunnel.Find("rxBytes")->NumberText() : std::string("0");
    const auto tx = tunnel.Find("txBytes") ? tunnel.Find("txBytes")->NumberText() : std::string("0");
    Item(out, "session_bytes", "down " + rx + ", up " + tx);
  }
  Item(out, "selected_location", s.locationId.empty() ? std::string("auto") : s.locationId);
  ItemFlag(out, "connect_on_launch", c.autoConnect);
  ItemFlag(out, "connect_at_logon", c.connectAtLogon);
  ItemFlag(out, "restore_connection", !c.noRestore);
  ItemFlag(out, "kill_switch", c.killSwitch);
  if (!tv("pausedUntil").empty()) Item(out, "paused_until", tv("pausedUntil"));

  Section(out, "settings");
  const json::Value& conn = *view.Find("connection");
  Item(out, "routing", conn.Find("profile")->AsString());
  if (!c.domains.empty()) Item(out, "custom_domains", std::to_string(c.domains.size()));
  Item(out, "dns", c.dnsMode.empty() ? std::string("profile") : c.dnsMode == "custom" ? std::string("custom ***") : c.dnsMode);
  // Lengths that were never set show the defaults, so a record with only the switch on reads "on,
  // 50 bytes, 10 ms".
  Item(out, "fragmentation", c.fragment ? "on, " + std::to_string(c.fragmentLength.value_or(50)) + " bytes, " +
                                              std::to_string(c.fragmentInterval.value_or(10)) + " ms"
                                        : std::string("off"));
  Item(out, "udp_noise", c.noise ? "on" : "off");
  Item(out, "app_split", c.splitEnabled ? (c.splitMode.empty() ? std::string("only") : c.splitMode) + ", " +
                                              std::to_string(c.splitApps.size()) + " apps"
                                        : std::string("off"));
  const json::Value& geo = *conn.Find("geoData");
  Item(out, "geodata", geo.Find("installed")->AsBool()
                           ? "installed " + (geo.Find("updatedAt") ? geo.Find("updatedAt")->AsString() : std::string())
                           : std::string("not installed"));

  Section(out, "network");
  const auto network = system_->ActiveNetwork();
  Item(out, "type", network ? network->type : std::string("other"));
  Item(out, "system_dns_servers", std::to_string(system_->DNSServers().size()));
  Item(out, "tun_adapter", system_->InterfaceCounters(sysinfo::kOwnAdapter) ? "present" : "absent");

  Section(out, "log");
  const std::string level = EffectiveLogLevel(s);
  Item(out, "level", level.empty() ? std::string("off") : level);
  Item(out, "retention_days", std::to_string(EffectiveRetention(s)));
  // The row below gives the full count even when the list is cut. With 750 lines the report starts
  // at index 450 and ends with the newest.
  const std::vector<tunnellog::Line> lines = log_->Read(tunnellog::Filter{});
  Item(out, "lines", std::to_string(lines.size()));
  std::size_t start = 0;
  if (lines.size() > kReportLines) {
    out += "(only the last " + std::to_string(kReportLines) + " lines)\n";
    start = lines.size() - kReportLines;
  }
  for (std::size_t i = start; i < lines.size(); ++i) out += renderLine(lines[i]) + "\n";
  return out;
}

CommandResult Service::saveReport() {
  auto path = saveText("Qorv-report-" + FileStamp(clock_.Now()) + ".txt", supportReport());
  if (!path) return std::unexpected(MakeUserError(codes::kFileFailed));
  return json::Writer().Put("path", *path).Take();
}

// Either answer also records that the question was asked, so a refusal can be told apart from no
// answer yet.
CommandResult Service::setDiagnostics(bool enabled) {
  auto saved = store_->UpdateSettings([&](store::Settings& s) {
    s.diagnostics = enabled;
    s.diagnosticsAsked = true;
  });
  changed();
  // A failed save returns before the reports are touched: nothing is sent or forgotten on a
  // consent that was not stored.
  if (!saved) return std::unexpected(saved.error());
  // Consent given sends what waits; consent withdrawn forgets it.
  if (enabled) {
    // Sending is handed to a task with the lifetime token, while clearing below is done before the
    // View is built.
    spawn([this] { autoDiag_->Flush(lifetimeToken_); });
  } else {
    autoDiag_->Clear();
  }
  return View();
}

// Answers with a bare array, unlike the log commands, which wrap their results in an object.
CommandResult Service::processes() {
  json::Value list = json::Value::MakeArray();
  for (const auto& p : system_->Processes()) list.Push(sysinfo::ToJson(p));
  return list;
}

}  // namespace qorv::app

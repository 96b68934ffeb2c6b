/*
 * Runs one config build as a command: flags become PrepareOptions, the config text is read from a
 * stream, and the outcome leaves as a single line of JSON. Control passes from ParseArgs to
 * ReadInput to Prepare, and the first failure is written by WriteError and ends the run with exit
 * code 1. The input stream is therefore not read until the flags and their side files have been
 * accepted. No state is kept between calls.
 */
#include "coreconf/prepare_command.h"

#include <charconv>
#include <istream>
#include <ostream>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "coreconf/internal.h"

namespace qorv::coreconf {
namespace {

// Applies to the --settings and --hosts files each; the config text has its own limit in
// ReadInput.
constexpr std::size_t kMaxSideFileBytes = 4u << 20;

Result<std::string> ReadInput(std::istream& in) {
  // One byte past the limit is enough for Prepare to refuse the text; more
  // would only cost memory.
  const std::size_t cap = internal::kMaxConfigBytes + 1;
  std::string text;
  char buf[64 * 1024];
  // The loop tests gcount and not the stream state, because the last short read sets the fail bit
  // yet still delivers data. An input of 100,000 bytes arrives as 65,536 and then 34,464; the next
  // read yields 0 and ends the loop.
  while (text.size() < cap && in.read(buf, sizeof buf).gcount() > 0) {
    text.append(buf, std::min<std::size_t>(static_cast<std::size_t>(in.gcount()), cap - text.size()));
  }
  // Only bad() is an error here; the eof and fail bits are set at every normal end of input.
  if (in.bad()) return Fail(codes::kIoError, "reading the config from standard input failed");
  return text;
}

// The word in what forms both the code and the message: "settings" gives "invalid_settings". The
// "invalid_" prefix is also what lets WriteError print the message.
Result<json::Value> ReadJsonFile(const std::string& path, const char* what) {
  auto text = fs::ReadFile(path, kMaxSideFileBytes);
  if (!text) return Fail(std::string("invalid_") + what, std::string("cannot read the ") + what + " file");
  auto v = json::Parse(*text);
  if (!v || !v->IsObject()) return Fail(std::string("invalid_") + what, std::string("the ") + what + " file is not a JSON object");
  return v;
}

Result<Probe> ParseProbe(std::string_view text) {
  // PORT:USER:PASSWORD; the password may itself hold colons.
  const auto a = text.find(':');
  // Without a first colon b is npos too, so one test covers both missing colons and port stays -1.
  const auto b = a == std::string_view::npos ? a : text.find(':', a + 1);
  int port = -1;
  if (b != std::string_view::npos) {
    auto r = std::from_chars(text.data(), text.data() + a, port);
    // The pointer check refuses trailing characters such as "80x", which from_chars alone would
    // read as 80.
    if (r.ec != std::errc() || r.ptr != text.data() + a) port = -1;
  }
  if (port < 0 || port > 65535)
    return Fail(codes::kInvalidProbe, "expected --probe PORT:USER:PASSWORD with a port in 0..65535");
  // Only the first two colons separate: "8080:u:p:q" gives port 8080, user "u" and password "p:q".
  return Probe{port, std::string(text.substr(a + 1, b - a - 1)), std::string(text.substr(b + 1))};
}

// Port 0 leaves the port unassigned. The credentials are the bytes in hex, 16 characters for the
// user and 32 for the password.
Result<Probe> RandomProbe() {
  auto user = RandomBytes(8);
  auto pass = RandomBytes(16);
  if (!user || !pass) return Fail(codes::kNoRandom, "no random bytes for the probe credentials");
  return Probe{0, HexLower(*user), HexLower(*pass)};
}

Result<std::map<std::string, std::vector<std::string>>> HostsFromJson(const json::Value& v) {
  std::map<std::string, std::vector<std::string>> hosts;
  for (const json::Member& m : v.AsObject()) {
    std::vector<std::string> addresses;
    if (m.second.IsString()) {
      addresses.push_back(m.second.AsString());
    } else if (m.second.IsArray()) {
      for (const json::Value& a : m.second.AsArray()) {
        if (!a.IsString()) return Fail(codes::kInvalidHosts, "host addresses must be texts");
        addresses.push_back(a.AsString());
      }
    } else {
      return Fail(codes::kInvalidHosts, "each host maps to an address or a list of addresses");
    }
    // Trimmed and lowered to fit the look-up in WithResolvedDialing. When two names become equal
    // this way, the later entry replaces the earlier one. An empty list is accepted, and the
    // builder then ignores that name.
    hosts[internal::Lower(internal::Trim(m.first))] = std::move(addresses);
  }
  return hosts;
}

void WriteError(std::ostream& out, const Error& e) {
  std::string line = "{\"error\":";
  // The code is the failure text callers act on; messages of ours add the
  // why, and never quote the config or the probe's password.
  std::string text = e.Code();
  // An unreadable settings file gives "invalid_settings: cannot read the settings file", while
  // "core_config_too_large" is printed as the bare code. The three codes excluded here also stay
  // bare.
  if (!e.Message().empty() && e.Code().starts_with("invalid_") && e.Code() != codes::kInvalidCoreConfig &&
      e.Code() != codes::kInvalidCustomDnsServer && e.Code() != codes::kInvalidRoutingDomain) {
    text += ": " + e.Message();
  }
  json::AppendQuoted(line, text);
  line += "}\n";
  out << line;
}

Result<PrepareOptions> ParseArgs(std::span<const std::string> args) {
  PrepareOptions options;
  bool haveProbe = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Options come in pairs, so a last flag without a value fails before its name is looked at;
    // hence the wording that covers both cases. The flag is cut to 40 characters to keep the line
    // short.
    if (i + 1 >= args.size())
      return Fail(codes::kInvalidArguments, "missing value or unknown option " + flag.substr(0, 40));
    const std::string& value = args[++i];
    if (flag == "--settings") {
      auto v = ReadJsonFile(value, "settings");
      if (!v) return std::unexpected(v.error());
      auto s = SettingsFromJson(*v);
      if (!s) return Fail(codes::kInvalidSettings, s.error().Text());
      options.settings = std::move(*s);
    } else if (flag == "--probe") {
      auto p = ParseProbe(value);
      if (!p) return std::unexpected(p.error());
      options.probe = std::move(*p);
      haveProbe = true;
    } else if (flag == "--hosts") {
      auto v = ReadJsonFile(value, "hosts");
      if (!v) return std::unexpected(v.error());
      auto h = HostsFromJson(*v);
      if (!h) return std::unexpected(h.error());
      options.hosts = std::move(*h);
    } else if (flag == "--log-level") {
      options.logLevel = value;
    } else if (flag == "--error-log") {
      options.errorLog = value;
    } else if (flag == "--access-log") {
      options.accessLog = value;
    } else {
      return Fail(codes::kInvalidArguments, "unknown option " + flag.substr(0, 40));
    }
  }
  // Checked once after the loop, so a repeated --log-level counts with its last value. A level
  // without --error-log passes here, and LogSection then switches logging off.
  if (!options.logLevel.empty() && options.logLevel != "none" && options.logLevel != "error" &&
      options.logLevel != "warning" && options.logLevel != "info" && options.logLevel != "debug") {
    return Fail(codes::kInvalidArguments, "--log-level takes none, error, warning, info or debug");
  }
  // Random bytes are drawn only when needed, so a failing source does not matter to a caller who
  // passed --probe.
  if (!haveProbe) {
    auto p = RandomProbe();
    if (!p) return std::unexpected(p.error());
    options.probe = std::move(*p);
  }
  return options;
}

}  // namespace

Result<Settings> SettingsFromJson(const json::Value& value) {
  Settings s;
  json::Reader r(value);
  r.Field("serviceRules", s.serviceRules)
      .Field("domains", s.domains)
      .Field("dnsMode", s.dnsMode)
      .Field("customDns", s.customDns)
      .Field("systemDns", s.systemDns)
      .Field("fragment", s.fragment)
      .Field("fragmentLength", s.fragmentLength)
      .Field("fragmentInterval", s.fragmentInterval)
      .Field("noise", s.noise)
      .Field("splitEnabled", s.splitEnabled)
      .Field("splitMode", s.splitMode)
      .Field("splitApps", s.splitApps)
      .Field("geoDataDir", s.geoDataDir);
  // The Field calls report nothing on their own; a failure shows only here, so s must not be used
  // before this check.
  if (auto done = r.Finish(); !done) return std::unexpected(done.error());
  return s;
}

int PrepareCommand(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  auto options = ParseArgs(args);
  if (!options) {
    WriteError(out, options.error());
    return 1;
  }
  auto text = ReadInput(in);
  if (!text) {
    WriteError(out, text.error());
    return 1;
  }
  auto prepared = Prepare(*text, *options);
  if (!prepared) {
    WriteError(out, prepared.error());
    return 1;
  }
  const Prepared& p = *prepared;
  // The line is put together as text so that the finished config, which may be 16 MiB, is not
  // parsed into a tree again. The extra 512 bytes are for the small fields after it.
  std::string line;
  line.reserve(p.json.size() + 512);
  line += "{\"json\":";
  line += p.json;  // already one line of JSON
  line += ",\"dns\":";
  json::AppendQuoted(line, p.dns);
  line += ",\"nodeEndpoint\":";
  json::AppendQuoted(line, p.nodeEndpoint);
  line += ",\"nodeHosts\":";
  json::StringList(p.nodeHosts).DumpTo(line);
  line += ",\"transportSummary\":";
  json::AppendQuoted(line, p.transportSummary);
  line += ",\"profile\":";
  json::AppendQuoted(line, p.profile);
  // The key is left out when there is nothing to report, so readers must treat it as optional.
  if (!p.warnings.empty()) {
    line += ",\"warnings\":";
    json::StringList(p.warnings).DumpTo(line);
  }
  line += "}\n";
  out << line;
  // Flushing first makes a failed write show in the stream state, and so in the exit code.
  out.flush();
  return out ? 0 : 1;
}

}  // namespace qorv::coreconf

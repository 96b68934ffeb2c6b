/*
 * Turns raw facts from the operating system into the values the System interface promises. A
 * backend feeds DNS addresses through AddServer, its process list through SortProcesses, and its
 * default routes through PickDefaultRoute and then NetworkKey. The functions keep no changing
 * state, and case folding covers ASCII alone, so results do not depend on the process locale.
 */
#include "sysinfo/sysinfo.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace qorv::sysinfo {
namespace {

// Returns a view into the argument, so the caller's text must outlive it. NUL counts as space.
std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

json::Value ToJson(const Process& p) {
  json::Value v = json::Value::MakeObject();
  v.Append("name", p.name);
  if (!p.path.empty()) v.Append("path", p.path);
  v.Append("system", p.system);
  return v;
}

std::string DeviceModelFrom(std::string_view os, std::string_view manufacturer, std::string_view product) {
  std::string joined(Trim(manufacturer));
  joined += ' ';
  joined += Trim(product);
  // The second trim removes the joining space when one half is empty: "Dell Inc." and "" join to
  // "Dell Inc. " and end as "Dell Inc.".
  const std::string model(Trim(joined));
  if (model.empty() || Lower(model).find("to be filled") != std::string::npos) return std::string(os) + " PC";
  return std::string(os) + " \u00b7 " + model;
}

std::string LanguageFromPrimaryId(unsigned primary) {
  switch (primary) {
    case 0x04: return "zh";
    case 0x18: return "ro";
    case 0x19: return "ru";
    case 0x22: return "uk";
    case 0x23: return "be";
    case 0x28: return "tg";
    case 0x2B: return "hy";
    case 0x2C: return "az";
    case 0x37: return "ka";
    case 0x3F: return "kk";
    case 0x40: return "ky";
    case 0x42: return "tk";
    case 0x43: return "uz";
    default: return "en";
  }
}

std::string LanguageFromLocale(std::string_view locale) {
  static const std::set<std::string, std::less<>> kKnown = {"zh", "ro", "ru", "uk", "be", "tg", "hy",
                                                            "az", "ka", "kk", "ky", "tk", "uz"};
  // Without a separator end is npos and substr takes the whole name, so "uk" works as well as
  // "uk_UA".
  const std::size_t end = locale.find_first_of("_.@-");
  const std::string lang = Lower(locale.substr(0, end));
  return kKnown.contains(lang) ? lang : "en";
}

bool IsLinkLocal(std::string_view a) {
  if (a.starts_with("169.254.")) return true;
  const std::size_t colon = a.find(':');
  // The first group of an IPv6 address has one to four digits; IPv4 text has no colon and "::1"
  // starts with one, so neither is link-local here.
  if (colon == std::string_view::npos || colon == 0 || colon > 4) return false;
  unsigned v = 0;
  for (char c : a.substr(0, colon)) {
    const char l = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    if (l >= '0' && l <= '9') {
      v = v * 16 + static_cast<unsigned>(l - '0');
    } else if (l >= 'a' && l <= 'f') {
      v = v * 16 + static_cast<unsigned>(l - 'a' + 10);
    } else {
      return false;
    }
  }
  // The mask keeps the top ten bits: 0xfebf becomes 0xfe80 and matches, 0xfec0 stays 0xfec0 and
  // does not.
  return (v & 0xffc0u) == 0xfe80u;
}

void AddServer(std::vector<std::string>& servers, std::string address) {
  if (address.empty() || IsLinkLocal(address)) return;
  if (std::find(servers.begin(), servers.end(), address) != servers.end()) return;
  servers.push_back(std::move(address));
}

bool InFolder(std::string_view path, std::string_view folder, char separator, bool caseless) {
  if (folder.empty()) return false;
  std::string f = caseless ? Lower(folder) : std::string(folder);
  // The closing separator also means that a folder does not contain itself.
  if (f.back() != separator) f += separator;
  const std::string p = caseless ? Lower(path) : std::string(path);
  return p.starts_with(f);
}

void SortProcesses(std::vector<Process>& list) {
  std::set<std::string> seen;
  std::vector<Process> out;
  out.reserve(list.size());
  for (Process& p : list) {
    // The key is built before p is moved from. The first spelling of a name is kept, and paths
    // that differ in case count as different.
    if (!seen.insert(Lower(p.name) + "|" + p.path).second) continue;
    out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(), [](const Process& a, const Process& b) { return Lower(a.name) < Lower(b.name); });
  list = std::move(out);
}

std::optional<Route> PickDefaultRoute(const std::vector<Route>& defaults) {
  const Route* best = nullptr;
  for (const Route& r : defaults) {
    if (r.interfaceName == kOwnAdapter) continue;
    // A strict comparison, so a later route of equal metric does not replace the earlier one.
    if (!best || r.metric < best->metric) best = &r;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::string NetworkKey(const Route& r) {
  char buf[32];
  // At most 16 hexadecimal digits, the bar and the NUL, which fits the buffer.
  std::snprintf(buf, sizeof buf, "%llx|", static_cast<unsigned long long>(r.interfaceId));
  return buf + r.nextHop;
}

}  // namespace qorv::sysinfo

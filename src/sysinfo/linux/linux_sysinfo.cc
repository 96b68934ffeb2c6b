#include "sysinfo/linux/linux_sysinfo.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qorv::sysinfo {
namespace {

namespace stdfs = std::filesystem;

// Small pseudo-files only; anything that cannot be read is empty.
std::string ReadSmall(const stdfs::path& p, std::size_t max = 64 * 1024) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string s(max, '\0');
  in.read(s.data(), static_cast<std::streamsize>(max));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\0')) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && s[start] == ' ') ++start;
  return s.substr(start);
}

// Interface names come from callers; one that could leave /sys/class/net is no name.
bool ValidInterfaceName(std::string_view name) {
  return !name.empty() && name.size() < 16 && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The canonical text of an address, so that one server written two ways is
// listed once; "" when it is not an address.
std::string Canonical(std::string text) {
  if (auto pct = text.find('%'); pct != std::string::npos) text.erase(pct);  // zone of a link-local address
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return inet_ntop(AF_INET, buf, out, sizeof out) ? out : "";
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return inet_ntop(AF_INET6, buf, out, sizeof out) ? out : "";
  return "";
}

std::vector<std::string> Nameservers(const stdfs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(ReadSmall(p));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    AddServer(out, Canonical(value));
  }
  return out;
}

bool IsStub(const std::vector<std::string>& servers) {
  if (servers.empty()) return false;
  for (const auto& s : servers) {
    if (!s.starts_with("127.0.0.5")) return false;  // systemd-resolved listens on 127.0.0.53 and .54
  }
  return true;
}

// Kernel threads have no executable and no command line; they are the
// counterpart of the idle and system processes and are not listed.
bool KernelThread(const stdfs::path& dir) {
  const std::string stat = ReadSmall(dir / "stat", 4096);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = -1;
  rest >> state >> ppid;
  return ppid == 2 || ppid == 0 ? ReadSmall(dir / "cmdline", 16).empty() : false;
}

// Executables the distribution installs for the system's own services.
bool SystemPath(const std::string& path) {
  if (path.empty()) return true;
  for (std::string_view folder : {"/usr/sbin", "/sbin", "/usr/lib/systemd", "/lib/systemd", "/usr/libexec"}) {
    if (InFolder(path, folder, '/', false)) return true;
  }
  return false;
}

}  // namespace

LinuxSystem::LinuxSystem(LinuxPaths paths) : paths_(std::move(paths)) {
  if (!paths_.env) {
    paths_.env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
  }
}

std::string LinuxSystem::OSVersion() const {
  // "6.1.0-18-amd64": the numbers before the distribution's suffix.
  const std::string release = Trimmed(ReadSmall(paths_.proc / "sys/kernel/osrelease"));
  std::string out;
  int dots = 0;
  for (char c : release) {
    if (c >= '0' && c <= '9') {
      out += c;
    } else if (c == '.' && dots < 2 && !out.empty() && out.back() != '.') {
      out += c;
      ++dots;
    } else {
      break;
    }
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  while (dots < 2 && !out.empty()) {
    out += ".0";
    ++dots;
  }
  return out;
}

std::string LinuxSystem::DeviceModel() const {
  const stdfs::path dmi = paths_.sys / "class/dmi/id";
  return DeviceModelFrom("Linux", Trimmed(ReadSmall(dmi / "sys_vendor")), Trimmed(ReadSmall(dmi / "product_name")));
}

std::string LinuxSystem::Language() const {
  // The variables in the order the C library honours them for messages.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string v = paths_.env(name);
    if (!v.empty()) return LanguageFromLocale(v);
  }
  return "en";
}

std::vector<std::string> LinuxSystem::DNSServers() const {
  std::vector<std::string> servers = Nameservers(paths_.resolvConf);
  // Behind systemd-resolved's stub the physical network's servers are in
  // its own file; the stub address says nothing about the network.
  if (IsStub(servers)) {
    std::vector<std::string> upstream = Nameservers(paths_.resolvedConf);
    if (!upstream.empty()) return upstream;
  }
  return servers;
}

std::vector<Process> LinuxSystem::Processes() const {
  std::vector<Process> list;
  std::error_code ec;
  for (stdfs::directory_iterator it(paths_.proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (KernelThread(it->path())) continue;
    Process p;
    std::error_code linkEc;
    p.path = stdfs::read_symlink(it->path() / "exe", linkEc).string();
    if (linkEc) p.path.clear();
    if (p.path.ends_with(" (deleted)")) p.path.resize(p.path.size() - 10);
    p.name = p.path.empty() ? Trimmed(ReadSmall(it->path() / "comm", 256)) : stdfs::path(p.path).filename().string();
    if (p.name.empty()) continue;
    p.system = SystemPath(p.path);
    list.push_back(std::move(p));
  }
  SortProcesses(list);
  return list;
}

std::optional<Counters> LinuxSystem::InterfaceCounters(std::string_view name) const {
  if (!ValidInterfaceName(name)) return std::nullopt;
  const stdfs::path stats = paths_.sys / "class/net" / std::string(name) / "statistics";
  const std::string rx = Trimmed(ReadSmall(stats / "rx_bytes", 64));
  const std::string tx = Trimmed(ReadSmall(stats / "tx_bytes", 64));
  if (rx.empty() || tx.empty()) return std::nullopt;
  char* endRx = nullptr;
  char* endTx = nullptr;
  Counters c{std::strtoull(rx.c_str(), &endRx, 10), std::strtoull(tx.c_str(), &endTx, 10)};
  if (*endRx != '\0' || *endTx != '\0') return std::nullopt;
  return c;
}

std::optional<Network> LinuxSystem::ActiveNetwork() const {
  // /proc/net/route: Iface Destination Gateway Flags RefCnt Use Metric Mask …,
  // addresses as little-endian hexadecimal.
  std::istringstream in(ReadSmall(paths_.proc / "net/route", 1 << 20));
  std::string line;
  std::getline(in, line);  // header
  std::vector<Route> defaults;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
    if (dest != "00000000" || mask != "00000000" || (flagBits & 0x1) == 0) continue;  // default routes that are up
    if (!ValidInterfaceName(iface)) continue;
    const std::string index = Trimmed(ReadSmall(paths_.sys / "class/net" / iface / "ifindex", 32));
    if (index.empty()) continue;  // the interface is gone
    const auto gwBits = static_cast<std::uint32_t>(std::strtoul(gw.c_str(), nullptr, 16));
    char hop[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &gwBits, hop, sizeof hop)) continue;
    defaults.push_back(Route{iface, std::strtoull(index.c_str(), nullptr, 10),
                             static_cast<std::uint32_t>(std::strtoul(metric.c_str(), nullptr, 10)), hop});
  }
  auto best = PickDefaultRoute(defaults);
  if (!best) return std::nullopt;
  const stdfs::path dev = paths_.sys / "class/net" / best->interfaceName;
  std::error_code ec;
  std::string type = "other";
  const std::string uevent = ReadSmall(dev / "uevent", 4096);
  if (stdfs::exists(dev / "wireless", ec) || uevent.find("DEVTYPE=wlan") != std::string::npos) {
    type = "wifi";
  } else if (uevent.find("DEVTYPE=wwan") != std::string::npos) {
    type = "cellular";
  }
  return Network{NetworkKey(*best), type};
}

std::unique_ptr<System> NewSystem() { return std::make_unique<LinuxSystem>(); }

}  // namespace qorv::sysinfo

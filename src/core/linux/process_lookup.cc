// Finds the program behind a local connection: the socket's inode from
// /proc/net/{tcp,udp}{,6}, then the process holding that inode among
// /proc/<pid>/fd. Costly, so the router asks only when a rule needs it.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/routing/router.h"

namespace qorv::core {
namespace {

std::string HexAddress(const asio::ip::address& a) {
  char buf[40];
  std::string out;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", b[3], b[2], b[1], b[0]);
    return buf;
  }
  auto b = a.to_v6().to_bytes();
  for (int w = 0; w < 4; ++w) {
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", b[w * 4 + 3], b[w * 4 + 2], b[w * 4 + 1], b[w * 4]);
    out += buf;
  }
  return out;
}

class ProcLookup final : public ProcessLookup {
 public:
  std::string Find(Network network, const asio::ip::address& src, std::uint16_t srcPort) override {
    std::string base = network == Network::kTcp ? "/proc/net/tcp" : "/proc/net/udp";
    std::vector<std::pair<std::string, asio::ip::address>> tables = {{base, src}};
    if (src.is_v4()) tables.push_back({base + "6", asio::ip::make_address_v6(asio::ip::v4_mapped, src.to_v4())});
    else tables[0].first = base + "6";
    char port[8];
    std::snprintf(port, sizeof port, "%04X", srcPort);
    for (const auto& [path, addr] : tables) {
      std::string want = HexAddress(addr) + ":" + port;
      std::ifstream f(path);
      std::string line;
      std::getline(f, line);
      while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
        ls >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
        if (local == want && inode != "0") return ByInode("socket:[" + inode + "]");
      }
    }
    return {};
  }

 private:
  static std::string ByInode(const std::string& target) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    std::string found;
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
      DIR* fds = ::opendir(fdDir.c_str());
      if (!fds) continue;
      while (dirent* fe = ::readdir(fds)) {
        char link[64];
        std::string p = fdDir + "/" + fe->d_name;
        ssize_t n = ::readlink(p.c_str(), link, sizeof link - 1);
        if (n > 0 && target.compare(0, std::string::npos, link, static_cast<std::size_t>(n)) == 0) {
          char exe[4096];
          std::string ep = std::string("/proc/") + e->d_name + "/exe";
          ssize_t m = ::readlink(ep.c_str(), exe, sizeof exe - 1);
          if (m > 0) found.assign(exe, static_cast<std::size_t>(m));
          break;
        }
      }
      ::closedir(fds);
      if (!found.empty()) break;
    }
    ::closedir(proc);
    return found;
  }
};

}  // namespace

std::unique_ptr<ProcessLookup> MakeProcessLookup() { return std::make_unique<ProcLookup>(); }

}  // namespace qorv::core

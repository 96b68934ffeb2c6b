// Finds the program behind a local connection: the socket's inode from
// /proc/net/{tcp,udp}{,6}, then the process holding that inode among
// /proc/<pid>/fd. Costly, so the router asks only when a rule needs it,
// and off the io threads (ProcessResolver).
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unordered_map>

#include "core/routing/process_resolver.h"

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

// "ADDR:PORT" of /proc/net/<table>'s local column -> socket inode.
using SocketTable = std::unordered_map<std::string, std::string>;

// Splits columns on whitespace after skipping the header line, so the names read before inode only
// keep its position. A table that can't be opened yields an empty map, which callers see as no
// match.
SocketTable ReadTable(const std::string& path) {
  SocketTable t;
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
    ls >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
    // Inode 0 means no process owns the socket any more, as in TIME_WAIT. When a local address
    // repeats, emplace keeps the first row.
    if (!inode.empty() && inode != "0") t.emplace(std::move(local), std::move(inode));
  }
  return t;
}

class ProcLookup final : public ProcessLookup {
 public:
  std::string Find(const ProcessQuery& q) override { return FindAll(std::span(&q, 1)).front(); }

  // One pass over the socket tables and one over every process's
  // descriptors, however many connections are asked for.
  std::vector<std::string> FindAll(std::span<const ProcessQuery> qs) override {
    std::unordered_map<std::string, SocketTable> tables;
    // Reads each table on first use. The returned reference stays valid as more tables are added,
    // since unordered_map does not move its elements.
    auto table = [&](const std::string& path) -> const SocketTable& {
      auto it = tables.find(path);
      if (it == tables.end()) it = tables.emplace(path, ReadTable(path)).first;
      return it->second;
    };
    std::vector<std::string> inodes(qs.size());
    // An empty path means not found yet. Connections sharing a socket share one entry, so the
    // map's size is the number of distinct sockets to find.
    std::unordered_map<std::string, std::string> exeOf;  // "socket:[inode]" -> path
    for (std::size_t i = 0; i < qs.size(); ++i) {
      const auto& q = qs[i];
      std::string base = q.network == Network::kTcp ? "/proc/net/tcp" : "/proc/net/udp";
      std::vector<std::pair<std::string, asio::ip::address>> where = {{base, q.address}};
      // An IPv4 connection may belong to a dual-stack IPv6 socket, which is listed only in the "6"
      // table under its mapped address. The plain table is tried first.
      if (q.address.is_v4()) where.push_back({base + "6", asio::ip::make_address_v6(asio::ip::v4_mapped, q.address.to_v4())});
      else where[0].first = base + "6";
      char port[8];
      // Ports are four upper-case hex digits in plain order, unlike the address: 443 becomes
      // "01BB".
      std::snprintf(port, sizeof port, "%04X", q.port);
      for (const auto& [path, addr] : where) {
        const auto& t = table(path);
        if (auto it = t.find(HexAddress(addr) + ":" + port); it != t.end()) {
          inodes[i] = "socket:[" + it->second + "]";
          exeOf.emplace(inodes[i], std::string());
          break;
        }
      }
    }
    if (!exeOf.empty()) ByInode(exeOf);
    std::vector<std::string> out(qs.size());
    for (std::size_t i = 0; i < qs.size(); ++i)
      if (!inodes[i].empty()) out[i] = exeOf[inodes[i]];
    // Results line up with qs; an empty string means no socket or no readable process was found.
    return out;
  }

 private:
  // Fills the path of the process holding each socket.
  static void ByInode(std::unordered_map<std::string, std::string>& exeOf) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    std::size_t left = exeOf.size();
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
      DIR* fds = ::opendir(fdDir.c_str());
      // The process may have exited, or its descriptors may be closed to us.
      if (!fds) continue;
      std::string exe;
      while (dirent* fe = ::readdir(fds)) {
        char link[64];
        std::string p = fdDir + "/" + fe->d_name;
        // readlink adds no terminator, so n sets the length. A longer file path is cut short,
        // which is harmless because it can't equal a "socket:[...]" key.
        ssize_t n = ::readlink(p.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        auto it = exeOf.find(std::string(link, static_cast<std::size_t>(n)));
        if (it == exeOf.end() || !it->second.empty()) continue;
        // The exe link is read only at a process's first match. If that fails, the entry stays
        // empty and another process sharing the socket can still fill it.
        if (exe.empty()) {
          char buf[4096];
          std::string ep = std::string("/proc/") + e->d_name + "/exe";
          ssize_t m = ::readlink(ep.c_str(), buf, sizeof buf - 1);
          if (m <= 0) break;
          exe.assign(buf, static_cast<std::size_t>(m));
        }
        it->second = exe;
        --left;
      }
      ::closedir(fds);
      if (left == 0) break;
    }
    ::closedir(proc);
  }
};

}  // namespace

std::unique_ptr<ProcessLookup> MakeProcessLookup() { return std::make_unique<ProcLookup>(); }

}  // namespace qorv::core

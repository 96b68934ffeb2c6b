#include <algorithm>
#include <cctype>

#include "core/engine.h"

namespace qorv::core {
namespace {

std::uint32_t Be(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

bool ValidName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The server_name of a ClientHello in the first record (a partial record is
// read as far as it goes).
std::string TlsSni(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  if (n < 5 + 4 || p[0] != 0x16 || p[1] != 3 || p[5] != 1) return {};
  std::size_t end = std::min(n, 5 + static_cast<std::size_t>(Be(p + 3, 2)));
  std::size_t off = 5 + 4 + 2 + 32;  // header, handshake header, version, random
  if (off + 1 > end) return {};
  off += 1 + p[off];  // session id
  if (off + 2 > end) return {};
  off += 2 + Be(p + off, 2);  // cipher suites
  if (off + 1 > end) return {};
  off += 1 + p[off];  // compression methods
  if (off + 2 > end) return {};
  std::size_t extEnd = std::min(end, off + 2 + Be(p + off, 2));
  off += 2;
  while (off + 4 <= extEnd) {
    std::uint32_t type = Be(p + off, 2), len = Be(p + off + 2, 2);
    off += 4;
    if (off + len > extEnd) return {};
    if (type == 0 && len >= 5) {
      std::size_t q = off + 2;
      if (p[q] != 0) return {};
      std::uint32_t nameLen = Be(p + q + 1, 2);
      if (q + 3 + nameLen > off + len) return {};
      std::string_view name(data.data() + q + 3, nameLen);
      return ValidName(name) ? Lower(name) : std::string();
    }
    off += len;
  }
  return {};
}

std::string HttpHost(std::string_view data) {
  static constexpr std::string_view kMethods[] = {"GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT "};
  if (std::none_of(std::begin(kMethods), std::end(kMethods), [&](std::string_view m) { return data.starts_with(m); })) return {};
  std::size_t pos = data.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < data.size()) {
    std::size_t next = data.find("\r\n", pos + 2);
    std::string_view line = data.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    if (line.size() > 5 && Lower(line.substr(0, 5)) == "host:") {
      std::string_view v = line.substr(5);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      if (!v.empty() && v.front() != '[') v = v.substr(0, v.find(':'));
      return ValidName(v) ? Lower(v) : std::string();
    }
    pos = next;
  }
  return {};
}

}  // namespace

std::string SniffDomain(std::string_view data, std::string& protocol) {
  protocol.clear();
  if (auto sni = TlsSni(data); !sni.empty()) {
    protocol = "tls";
    return sni;
  }
  if (!data.empty() && static_cast<unsigned char>(data[0]) == 0x16) protocol = "tls";
  if (auto host = HttpHost(data); !host.empty()) {
    protocol = "http";
    return host;
  }
  return {};
}

}  // namespace qorv::core

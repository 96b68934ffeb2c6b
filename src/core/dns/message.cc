/*
 * Encodes and decodes DNS messages as byte strings, high byte first. ParseQuery and ParseResponse
 * walk a message with one offset that starts after the 12-byte header; ReadName moves it past each
 * name, and fixed fields are bounds-checked before they are read. EncodeQuery and EncodeAnswer
 * append fields in wire order, with PutName turning dotted text into length-prefixed labels.
 * Malformed input comes back as an error value, and no state is kept between calls.
 */
#include "core/dns/message.h"

#include <cctype>

namespace qorv::core::dns {
namespace {

std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void PutU16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

Error Malformed(std::string_view why) { return Error(codes::kDnsMalformed, std::string(why)); }

// Reads a possibly compressed name starting at off; advances off past the
// name as it appears in place.
Result<std::string> ReadName(std::span<const unsigned char> m, std::size_t& off) {
  std::string name;
  std::size_t pos = off;
  // Set at the first pointer. From then on off stays just behind that pointer, because the next
  // field follows the pointer and not its target.
  bool jumped = false;
  for (int hops = 0;; ) {
    if (pos >= m.size()) return std::unexpected(Malformed("name runs past the message"));
    unsigned len = m[pos];
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= m.size()) return std::unexpected(Malformed("truncated pointer"));
      // A pointer may lead anywhere, even to itself, so this cap is what ends a loop of bare
      // pointers: the 17th fails.
      if (++hops > 16) return std::unexpected(Malformed("too many compression pointers"));
      // The low 14 bits are an offset from the message start: c0 0c gives 0 << 8 | 12 = 12, the
      // first byte after the header.
      std::size_t target = (len & 0x3f) << 8 | m[pos + 1];
      if (!jumped) off = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (len & 0xc0) return std::unexpected(Malformed("bad label type"));
    if (len == 0) {
      if (!jumped) off = pos + 1;
      break;
    }
    if (pos + 1 + len > m.size()) return std::unexpected(Malformed("label runs past the message"));
    if (!name.empty()) name.push_back('.');
    for (unsigned i = 0; i < len; ++i) name.push_back(static_cast<char>(std::tolower(m[pos + 1 + i])));
    if (name.size() > 255) return std::unexpected(Malformed("name too long"));
    pos += 1 + len;
  }
  return name;
}

Result<void> PutName(std::string& out, std::string_view name) {
  if (name.size() > 253) return Fail(codes::kDnsBadName, "name too long");
  std::size_t start = 0;
  // "a.bc" becomes 1 a 2 b c and then the zero byte. An empty name gives the zero byte alone, and
  // one trailing dot passes because start then equals the size. On failure, labels already written
  // stay in out.
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::size_t len = dot - start;
    if (len == 0 || len > 63) return Fail(codes::kDnsBadName, "bad label length");
    out.push_back(static_cast<char>(len));
    out.append(name.substr(start, len));
    start = dot + 1;
  }
  out.push_back(0);
  return {};
}

}  // namespace

Result<std::string> EncodeQuery(std::uint16_t id, std::string_view name, std::uint16_t type) {
  std::string q;
  PutU16(q, id);
  PutU16(q, 0x0100);  // recursion desired
  PutU16(q, 1);
  PutU16(q, 0);
  PutU16(q, 0);
  PutU16(q, 0);
  if (auto r = PutName(q, name); !r) return std::unexpected(r.error());
  PutU16(q, type);
  PutU16(q, 1);
  return q;
}

Result<Question> ParseQuery(std::span<const char> msg) {
  std::span<const unsigned char> m(reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  if (m.size() < 12) return std::unexpected(Malformed("short header"));
  Question q;
  q.id = U16(&m[0]);
  q.flags = U16(&m[2]);
  if (q.flags & 0x8000) return std::unexpected(Malformed("not a query"));
  if (U16(&m[4]) != 1) return std::unexpected(Malformed("expected one question"));
  std::size_t off = 12;
  auto name = ReadName(m, off);
  if (!name) return std::unexpected(name.error());
  if (off + 4 > m.size()) return std::unexpected(Malformed("truncated question"));
  q.name = std::move(*name);
  q.type = U16(&m[off]);
  q.qclass = U16(&m[off + 2]);
  return q;
}

Result<Response> ParseResponse(std::span<const char> msg) {
  std::span<const unsigned char> m(reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  if (m.size() < 12) return std::unexpected(Malformed("short header"));
  Response r;
  r.id = U16(&m[0]);
  if (!(U16(&m[2]) & 0x8000)) return std::unexpected(Malformed("not a response"));
  r.rcode = m[3] & 0x0f;
  unsigned qd = U16(&m[4]), an = U16(&m[6]);
  std::size_t off = 12;
  r.questions = qd;
  // Every question is walked to bring off to the answers, but only the first is kept. A large
  // count is harmless to the walk: each pass uses up bytes or returns an error.
  for (unsigned i = 0; i < qd; ++i) {
    auto n = ReadName(m, off);
    if (!n) return std::unexpected(n.error());
    if (off + 4 > m.size()) return std::unexpected(Malformed("truncated question"));
    if (i == 0) {
      r.name = std::move(*n);
      r.type = U16(&m[off]);
      r.qclass = U16(&m[off + 2]);
    }
    off += 4;
  }
  for (unsigned i = 0; i < an; ++i) {
    auto n = ReadName(m, off);
    if (!n) return std::unexpected(n.error());
    if (off + 10 > m.size()) return std::unexpected(Malformed("truncated record"));
    std::uint16_t type = U16(&m[off]);
    std::uint32_t ttl = static_cast<std::uint32_t>(U16(&m[off + 4])) << 16 | U16(&m[off + 6]);
    std::uint16_t len = U16(&m[off + 8]);
    off += 10;
    if (off + len > m.size()) return std::unexpected(Malformed("record data runs past the message"));
    // Other types, such as CNAME, and addresses of the wrong length are skipped without failing
    // the message.
    if ((type == kTypeA && len == 4) || (type == kTypeAAAA && len == 16))
      r.answers.push_back({type, ttl, std::string(reinterpret_cast<const char*>(&m[off]), len)});
    off += len;
  }
  return r;
}

std::string EncodeAnswer(const Question& q, const std::vector<Record>& records, std::uint8_t rcode) {
  std::string out;
  PutU16(out, q.id);
  // With RD set in the query and rcode 3 this is 0x8080 | 0x0100 | 3 = 0x8183.
  PutU16(out, static_cast<std::uint16_t>(0x8080 | (q.flags & 0x0100) | rcode));  // QR, RA, copy RD
  PutU16(out, 1);
  PutU16(out, rcode ? 0 : static_cast<std::uint16_t>(records.size()));
  PutU16(out, 0);
  PutU16(out, 0);
  std::string name;
  // ReadName accepts up to 255 characters and PutName 253, so a parsed name can fail here. The
  // separate buffer keeps a half-written name out of the reply, which then carries the root name.
  if (!PutName(name, q.name)) name.assign(1, '\0');
  out += name;
  PutU16(out, q.type);
  PutU16(out, q.qclass);
  if (rcode) return out;
  for (const auto& rec : records) {
    PutU16(out, 0xc00c);  // the question's name
    PutU16(out, rec.type);
    PutU16(out, 1);
    PutU16(out, static_cast<std::uint16_t>(rec.ttl >> 16));
    PutU16(out, static_cast<std::uint16_t>(rec.ttl & 0xffff));
    PutU16(out, static_cast<std::uint16_t>(rec.data.size()));
    out += rec.data;
  }
  return out;
}

}  // namespace qorv::core::dns

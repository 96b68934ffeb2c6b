/*
 * Decodes the two geo data lists from their protocol-buffer wire form, keeping just the entries
 * whose code the caller asked for. ForEntries walks the top-level list and passes a matching entry
 * to the parser's callback, which reads it again with nested Readers, one per message level. Views
 * into the input serve while parsing, but the results own copies of their strings. A false from
 * any level travels up and turns the whole parse into a Corrupt error, so no partial result is
 * returned.
 */
#include "core/routing/geo.h"

#include <algorithm>
#include <cctype>

namespace qorv::core::geo {
namespace {

std::string Upper(std::string s) {
  // The unsigned char parameter matters: std::toupper is undefined for negative values other than
  // EOF, which a signed char may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A forward-only protocol-buffer reader over one message.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool Done() const { return pos_ >= d_.size(); }
  bool Varint(std::uint64_t& v) {
    v = 0;
    // Seven bits per byte, lowest group first; the high bit says more follow. Bytes AC 02 give 44
    // + (2 << 7) = 300. Input that ends early, or a tenth byte that still has the high bit set,
    // fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= d_.size()) return false;
      auto b = static_cast<unsigned char>(d_[pos_++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // Next field: number, wire type, and for wire type 2 its bytes.
  bool Next(std::uint32_t& field, std::uint32_t& wire, std::string_view& bytes, std::uint64_t& value) {
    std::uint64_t key;
    if (!Varint(key)) return false;
    // The low three bits of the key are the wire type, the rest the field number: 0x12 is field 2,
    // wire type 2.
    field = static_cast<std::uint32_t>(key >> 3);
    wire = key & 7;
    switch (wire) {
      case 0: return Varint(value);
      // Fixed-width fields are stepped over without setting `value` or `bytes`, so callers must
      // check the wire type before using either.
      case 1: return Skip(8);
      case 5: return Skip(4);
      case 2: {
        std::uint64_t len;
        // Comparing with the bytes left, rather than adding len to pos_, cannot overflow; pos_
        // never exceeds the size, so the subtraction cannot wrap.
        if (!Varint(len) || len > d_.size() - pos_) return false;
        bytes = d_.substr(pos_, len);
        pos_ += len;
        return true;
      }
      default: return false;
    }
  }

 private:
  bool Skip(std::size_t n) {
    if (n > d_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  std::string_view d_;
  std::size_t pos_ = 0;
};

Error Corrupt(std::string_view file) {
  return Error(codes::kGeodataCorrupt, std::string(file) + " is not a valid geo data file");
}

// Walks the top-level list and hands each entry whose code is wanted.
template <class F>
bool ForEntries(std::string_view data, const std::set<std::string>& codes, F&& f) {
  Reader top(data);
  while (!top.Done()) {
    std::uint32_t field, wire;
    std::string_view entry;
    std::uint64_t v;
    if (!top.Next(field, wire, entry, v)) return false;
    if (field != 1 || wire != 2) continue;
    // The code is field 1 of the entry; find it first.
    Reader r(entry);
    std::string code;
    while (!r.Done()) {
      std::uint32_t ef, ew;
      std::string_view b;
      std::uint64_t ev;
      if (!r.Next(ef, ew, b, ev)) return false;
      if (ef == 1 && ew == 2) code = Upper(std::string(b));
    }
    // Waiting until the entry is fully scanned lets the code stand after the data it labels. It
    // also means a malformed entry fails the file even when its code is not wanted.
    if (codes.count(code) && !f(code, entry)) return false;
  }
  return true;
}

}  // namespace

Result<std::map<std::string, IpList>> ParseGeoIp(std::string_view data, const std::set<std::string>& codes) {
  std::map<std::string, IpList> out;
  bool ok = ForEntries(data, codes, [&](const std::string& code, std::string_view entry) {
    // Entries repeating a code append to the same list. A wanted code that the file lacks gets no
    // key and raises no error.
    IpList& list = out[code];
    Reader r(entry);
    while (!r.Done()) {
      std::uint32_t f, w;
      std::string_view b;
      std::uint64_t v = 0;
      if (!r.Next(f, w, b, v)) return false;
      if (f == 3 && w == 0) list.reverse = v != 0;
      if (f != 2 || w != 2) continue;
      Reader c(b);
      Cidr cidr;
      while (!c.Done()) {
        std::uint32_t cf, cw;
        std::string_view cb;
        std::uint64_t cv = 0;
        if (!c.Next(cf, cw, cb, cv)) return false;
        if (cf == 1 && cw == 2) cidr.ip = std::string(cb);
        if (cf == 2 && cw == 0) cidr.prefix = static_cast<unsigned>(cv);
      }
      // A missing address has size 0 and is rejected here; a missing prefix stays 0 and passes.
      // Four bytes allow prefixes up to 32, sixteen up to 128.
      if ((cidr.ip.size() != 4 && cidr.ip.size() != 16) || cidr.prefix > cidr.ip.size() * 8) return false;
      list.cidrs.push_back(std::move(cidr));
    }
    return true;
  });
  if (!ok) return std::unexpected(Corrupt("geoip.dat"));
  return out;
}

Result<std::map<std::string, std::vector<Domain>>> ParseGeoSite(std::string_view data, const std::set<std::string>& codes) {
  std::map<std::string, std::vector<Domain>> out;
  bool ok = ForEntries(data, codes, [&](const std::string& code, std::string_view entry) {
    auto& list = out[code];
    Reader r(entry);
    while (!r.Done()) {
      std::uint32_t f, w;
      std::string_view b;
      std::uint64_t v = 0;
      if (!r.Next(f, w, b, v)) return false;
      if (f != 2 || w != 2) continue;
      Reader d(b);
      Domain dom;
      while (!d.Done()) {
        std::uint32_t df, dw;
        std::string_view db;
        std::uint64_t dv = 0;
        if (!d.Next(df, dw, db, dv)) return false;
        if (df == 1 && dw == 0) {
          // Checked before the cast, so that only the four declared DomainType values are stored;
          // an absent type leaves kPlain.
          if (dv > 3) return false;
          dom.type = static_cast<DomainType>(dv);
        }
        if (df == 2 && dw == 2) dom.value = std::string(db);
        if (df == 3 && dw == 2) {
          Reader a(db);
          while (!a.Done()) {
            std::uint32_t af, aw;
            std::string_view ab;
            std::uint64_t av;
            if (!a.Next(af, aw, ab, av)) return false;
            // Just the attribute's field 1 is kept; its other fields are dropped but must still
            // decode.
            if (af == 1 && aw == 2) dom.attributes.emplace_back(ab);
          }
        }
      }
      list.push_back(std::move(dom));
    }
    return true;
  });
  if (!ok) return std::unexpected(Corrupt("geosite.dat"));
  return out;
}

}  // namespace qorv::core::geo

/*
 * Turns one filter list entry into the FWPM_FILTER0 the engine reads. Make parses the layer's GUID
 * text, fills the fixed fields, then walks the conditions once, appending native ones and keeping
 * the values they point at in the object's own deques. Because the struct points back into the
 * object that holds it, the object is built on the heap and handed out by unique_ptr. The
 * condition array is linked in last, and a failure on the way frees the half-built filter.
 */
#include "killswitch/windows/wfp_native.h"

#include "base/error_codes.h"
#include "base/wide.h"

namespace qorv::killswitch::wfp {
namespace {

std::optional<unsigned> Hex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

std::optional<GUID> ParseGuid(std::string_view t) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return std::nullopt;
  t = t.substr(1, 36);
  // Offsets count from after the opening brace. The groups are 8, 4, 4, 4 and 12 digits long, so
  // with the dashes in place the loop below reads whole pairs and never runs past the end.
  for (std::size_t dash : {8u, 13u, 18u, 23u}) {
    if (t[dash] != '-') return std::nullopt;
  }
  std::uint8_t raw[16];
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    auto hi = Hex(t[i]), lo = Hex(t[i + 1]);
    if (!hi || !lo) return std::nullopt;
    // The text "D7" gives 13 << 4 | 7 = 0xD7.
    raw[n++] = static_cast<std::uint8_t>(*hi << 4 | *lo);
    ++i;
  }
  GUID g{};
  // The first three fields are numbers written most significant digit first, so they are assembled
  // by shifts and not copied as bytes, which would reverse them on a little-endian machine. The
  // cast keeps a first byte of 0x80 or more from overflowing a signed int.
  g.Data1 = static_cast<unsigned long>(raw[0]) << 24 | raw[1] << 16 | raw[2] << 8 | raw[3];
  g.Data2 = static_cast<unsigned short>(raw[4] << 8 | raw[5]);
  g.Data3 = static_cast<unsigned short>(raw[6] << 8 | raw[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = raw[8 + i];
  return g;
}

Result<std::unique_ptr<NativeFilter>> NativeFilter::Make(const Filter& f, const Identity& id, const GUID& provider,
                                                         const GUID& sublayer) {
  std::unique_ptr<NativeFilter> n(new NativeFilter());
  auto layer = ParseGuid(LayerGuid(f.layer));
  if (!layer) return Fail(codes::kKillSwitchFailed, "no layer for filter " + f.name);

  n->provider_ = provider;
  n->name_ = base::Widen(f.name);
  FWPM_FILTER0& out = n->filter_;
  out.displayData.name = n->name_.data();
  // The description stays empty, yet data() still points at a terminator, so the field is an empty
  // string and not null.
  out.displayData.description = n->description_.data();
  out.flags = f.flags;
  out.providerKey = &n->provider_;
  out.layerKey = *layer;
  out.subLayerKey = sublayer;
  out.weight.type = FWP_UINT8;
  out.weight.uint8 = f.weight;
  out.action.type = static_cast<FWP_ACTION_TYPE>(f.action);

  // Copies the bytes first, then points a blob at the copy, so the filter doesn't depend on the
  // caller's Identity staying alive.
  auto blob = [&n](const std::vector<std::uint8_t>& data) {
    auto& copy = n->blobData_.emplace_back(data);
    auto& b = n->blobs_.emplace_back();
    b.size = static_cast<UINT32>(copy.size());
    b.data = copy.data();
    return &b;
  };
  // The returned reference points into a vector and lasts only until the next add, so each caller
  // stores its value at once.
  auto add = [&n](const Condition& c, FWP_DATA_TYPE type) -> FWPM_FILTER_CONDITION0& {
    auto key = ParseGuid(FieldGuid(c.field));
    FWPM_FILTER_CONDITION0& out = n->conditions_.emplace_back();
    out.fieldKey = key.value_or(GUID{});
    out.matchType = static_cast<FWP_MATCH_TYPE>(c.match);
    out.conditionValue.type = type;
    return out;
  };

  for (const Condition& c : f.conditions) {
    switch (c.type) {
      case ValueType::kUint8:
        add(c, FWP_UINT8).conditionValue.uint8 = static_cast<UINT8>(c.number);
        break;
      case ValueType::kUint16:
        add(c, FWP_UINT16).conditionValue.uint16 = static_cast<UINT16>(c.number);
        break;
      case ValueType::kUint32:
        add(c, FWP_UINT32).conditionValue.uint32 = static_cast<UINT32>(c.number);
        break;
      case ValueType::kUint64:
        // A 64-bit value is held by pointer, unlike the smaller integers above.
        add(c, FWP_UINT64).conditionValue.uint64 = &n->numbers_.emplace_back(c.number);
        break;
      case ValueType::kByteArray16: {
        FWP_BYTE_ARRAY16& b = n->bytes16_.emplace_back();
        std::copy(c.bytes.begin(), c.bytes.end(), b.byteArray16);
        add(c, FWP_BYTE_ARRAY16_TYPE).conditionValue.byteArray16 = &b;
        break;
      }
      case ValueType::kV4AddrMask: {
        FWP_V4_ADDR_AND_MASK& m = n->v4masks_.emplace_back();
        m.addr = static_cast<UINT32>(c.number);
        m.mask = c.mask;
        add(c, FWP_V4_ADDR_MASK).conditionValue.v4AddrMask = &m;
        break;
      }
      case ValueType::kV6AddrMask: {
        FWP_V6_ADDR_AND_MASK& m = n->v6masks_.emplace_back();
        std::copy(c.bytes.begin(), c.bytes.end(), m.addr);
        m.prefixLength = c.prefixLength;
        add(c, FWP_V6_ADDR_MASK).conditionValue.v6AddrMask = &m;
        break;
      }
      case ValueType::kByteBlob:
        // The application ID: one condition per executable of ours, and
        // conditions on one field match when any of them does.
        if (id.appIds.empty()) return Fail(codes::kKillSwitchFailed, "no application ID for " + f.name);
        for (const auto& appId : id.appIds) {
          // Checked for each ID, so one empty entry fails the filter even when the others are
          // good.
          if (appId.empty()) return Fail(codes::kKillSwitchFailed, "empty application ID for " + f.name);
          add(c, FWP_BYTE_BLOB_TYPE).conditionValue.byteBlob = blob(appId);
        }
        break;
      case ValueType::kSecurityDescriptor:
        if (id.userDescriptor.empty()) return Fail(codes::kKillSwitchFailed, "no user descriptor for " + f.name);
        add(c, FWP_SECURITY_DESCRIPTOR_TYPE).conditionValue.sd = blob(id.userDescriptor);
        break;
    }
  }
  out.numFilterConditions = static_cast<UINT32>(n->conditions_.size());
  // Taken only now, because the vector may have moved its elements with each condition added.
  out.filterCondition = n->conditions_.empty() ? nullptr : n->conditions_.data();
  return n;
}

}  // namespace qorv::killswitch::wfp

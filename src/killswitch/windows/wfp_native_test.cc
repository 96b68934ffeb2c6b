// The filter list as the filtering engine receives it: every FWPM_FILTER0
// carries the layer, weight, action and flags of its entry, and each
// condition its field, match, value type and a value that still points at
// the right data after the whole list is built.
#include "killswitch/windows/wfp_native.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/error_codes.h"

namespace qorv::killswitch::wfp {
namespace {

// A GUID's fields add up to 16 bytes with no padding, so comparing raw memory is exact.
bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Reads the same field table as Make, so a match shows that the right field was chosen, not that
// the table's GUID is right.
GUID Key(Field f) { return *ParseGuid(FieldGuid(f)); }

TEST(WfpNative, GuidText) {
  // FWPM_CONDITION_ALE_APP_ID as the SDK spells it in C.
  const GUID appId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
  // The SDK form above spells Data1 to Data3 as numbers, so a parser that got their byte order
  // wrong would fail here.
  auto parsed = ParseGuid("{D78E1E87-8644-4EA5-9437-D809ECEFC971}");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(Same(*parsed, appId));
  auto lower = ParseGuid("{d78e1e87-8644-4ea5-9437-d809ecefc971}");
  ASSERT_TRUE(lower);
  EXPECT_TRUE(Same(*lower, appId));
  // The first four have the wrong length: 0, 36, 37 and 39 characters instead of 38. The last two
  // have the right length and braces, and fail on the x where a dash belongs and on the G among
  // the digits.
  for (const char* bad : {"", "D78E1E87-8644-4EA5-9437-D809ECEFC971", "{D78E1E87-8644-4EA5-9437-D809ECEFC97}",
                          "{D78E1E87-8644-4EA5-9437-D809ECEFC9711}", "{D78E1E87x8644-4EA5-9437-D809ECEFC971}",
                          "{D78E1E87-8644-4EA5-9437-D809ECEFC9G1}"}) {
    EXPECT_FALSE(ParseGuid(bad)) << bad;
  }
}

// Two parallel lists: native[i] is the translation of filters[i], which stays beside it as the
// expected value. Pointers from Get hold while this object lives, and also when it is moved, since
// each NativeFilter has its own heap allocation.
struct Built {
  std::vector<Filter> filters;
  std::vector<std::unique_ptr<NativeFilter>> native;
};

// The last eight bytes of the two keys run in opposite directions, so swapped or misordered keys
// show up as a mismatch.
const GUID kProvider = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kSublayer = {0x44444444, 0x5555, 0x6666, {8, 7, 6, 5, 4, 3, 2, 1}};
// Wider than 32 bits on purpose of the checks below: cut to 32 bits it would become 0x11 and no
// longer compare equal.
constexpr std::uint64_t kLuid = 0x0006'0000'0000'0011;

Built Build(const Rules& rules, const Identity& id) {
  Built b;
  b.filters = Filters(rules, kLuid);
  for (const Filter& f : b.filters) {
    auto n = NativeFilter::Make(f, id, kProvider, kSublayer);
    EXPECT_TRUE(n) << f.name;
    // A filter that fails to build is reported but not added, which shifts the later entries of
    // native against filters.
    if (n) b.native.push_back(std::move(*n));
  }
  return b;
}

// Matches on both name and layer. The result points into b, and null means that the list has no
// such entry, so callers assert on it before reading.
const FWPM_FILTER0* Find(const Built& b, std::string_view name, Layer layer) {
  for (std::size_t i = 0; i < b.filters.size(); ++i) {
    if (b.filters[i].name == name && b.filters[i].layer == layer) return &b.native[i]->Get();
  }
  return nullptr;
}

TEST(WfpNative, EveryFilterKeepsItsPlaceWeightAndAction) {
  const Identity id{{{1, 2, 3}, {4, 5}}, {9, 9, 9, 9}};
  const Built b = Build(Rules{{"10.8.0.1", "2606:4700::1111"}, true, true, true}, id);
  // Has to stop the test when it fails, since the loop pairs the two lists by index.
  ASSERT_EQ(b.native.size(), b.filters.size());
  for (std::size_t i = 0; i < b.filters.size(); ++i) {
    const Filter& f = b.filters[i];
    const FWPM_FILTER0& n = b.native[i]->Get();
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(Same(n.layerKey, *ParseGuid(LayerGuid(f.layer))));
    EXPECT_TRUE(Same(n.subLayerKey, kSublayer));
    // The provider is held by pointer, into the NativeFilter itself, so the test checks the GUID
    // behind it after the whole list has been built.
    ASSERT_NE(n.providerKey, nullptr);
    EXPECT_TRUE(Same(*n.providerKey, kProvider));
    EXPECT_EQ(n.weight.type, FWP_UINT8);
    EXPECT_EQ(n.weight.uint8, f.weight);
    EXPECT_EQ(n.action.type, static_cast<FWP_ACTION_TYPE>(f.action));
    EXPECT_EQ(n.flags, f.flags);
    ASSERT_NE(n.displayData.name, nullptr);
    // Widening character by character is enough while filter names are plain ASCII.
    EXPECT_EQ(std::wstring(n.displayData.name), std::wstring(f.name.begin(), f.name.end()));
    ASSERT_NE(n.displayData.description, nullptr);
    EXPECT_EQ(std::wstring(n.displayData.description), L"");
    // The own-program permit gains one application condition per executable.
    const std::size_t extra = f.name.starts_with("Permit unrestricted") ? id.appIds.size() - 1 : 0;
    // With two application IDs, extra is 1: a permit listing one application and one user
    // condition comes out with 2 + 1 = 3.
    EXPECT_EQ(n.numFilterConditions, f.conditions.size() + extra);
    EXPECT_EQ(n.filterCondition == nullptr, f.conditions.empty());
  }
}

// Looks up single filters in a fully built list and follows their pointers down to the values. The
// positions checked rely on Make keeping the order in which the entry lists its conditions.
TEST(WfpNative, ConditionValues) {
  const Identity id{{{1, 2, 3}, {4, 5}}, {9, 8, 7, 6}};
  const Built b = Build(Rules{{"10.8.0.1", "2606:4700::1111"}, true, true, true}, id);

  {  // Own program: any of our application IDs, for our user only.
    const FWPM_FILTER0* f = Find(b, "Permit unrestricted outbound traffic for Qorv VPN (IPv4)", Layer::kOutboundV4);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->numFilterConditions, 3u);
    // The two IDs differ in length as well as content, so a blob paired with the wrong size or the
    // wrong data is caught.
    for (int i = 0; i < 2; ++i) {
      const auto& c = f->filterCondition[i];
      EXPECT_TRUE(Same(c.fieldKey, Key(Field::kAppId)));
      EXPECT_EQ(c.matchType, FWP_MATCH_EQUAL);
      ASSERT_EQ(c.conditionValue.type, FWP_BYTE_BLOB_TYPE);
      const auto& want = id.appIds[i];
      ASSERT_EQ(c.conditionValue.byteBlob->size, want.size());
      EXPECT_EQ(std::memcmp(c.conditionValue.byteBlob->data, want.data(), want.size()), 0);
    }
    const auto& user = f->filterCondition[2];
    EXPECT_TRUE(Same(user.fieldKey, Key(Field::kUserId)));
    ASSERT_EQ(user.conditionValue.type, FWP_SECURITY_DESCRIPTOR_TYPE);
    ASSERT_EQ(user.conditionValue.sd->size, 4u);
    EXPECT_EQ(user.conditionValue.sd->data[0], 9);
  }
  {  // DNS allowed through the tunnel only: port, protocols, server, interface.
    const FWPM_FILTER0* f = Find(b, "Allow DNS outbound (IPv4)", Layer::kOutboundV4);
    ASSERT_NE(f, nullptr);
    // One port, two protocols, one server and one interface. The rules name two servers, but only
    // the IPv4 one belongs in this filter.
    ASSERT_EQ(f->numFilterConditions, 5u);
    const auto* c = f->filterCondition;
    EXPECT_TRUE(Same(c[0].fieldKey, Key(Field::kRemotePort)));
    EXPECT_EQ(c[0].conditionValue.type, FWP_UINT16);
    EXPECT_EQ(c[0].conditionValue.uint16, 53);
    EXPECT_EQ(c[1].conditionValue.type, FWP_UINT8);
    // IP protocol 17 is UDP and 6 is TCP. Both conditions sit on one field, so either protocol
    // satisfies them.
    EXPECT_EQ(c[1].conditionValue.uint8, 17);
    EXPECT_EQ(c[2].conditionValue.uint8, 6);
    EXPECT_TRUE(Same(c[3].fieldKey, Key(Field::kRemoteAddress)));
    EXPECT_EQ(c[3].conditionValue.type, FWP_UINT32);
    EXPECT_EQ(c[3].conditionValue.uint32, 0x0A080001u);  // 10.8.0.1, first octet most significant
    EXPECT_TRUE(Same(c[4].fieldKey, Key(Field::kLocalInterface)));
    ASSERT_EQ(c[4].conditionValue.type, FWP_UINT64);
    EXPECT_EQ(*c[4].conditionValue.uint64, kLuid);
  }
  {
    const FWPM_FILTER0* f = Find(b, "Allow DNS outbound (IPv6)", Layer::kOutboundV6);
    ASSERT_NE(f, nullptr);
    const auto& server = f->filterCondition[3];
    ASSERT_EQ(server.conditionValue.type, FWP_BYTE_ARRAY16_TYPE);
    // The address in network byte order: three groups are written out, so the :: stands for five
    // zero groups, which are the ten zero bytes in the middle.
    const std::uint8_t want[16] = {0x26, 0x06, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11};
    EXPECT_EQ(std::memcmp(server.conditionValue.byteArray16->byteArray16, want, 16), 0);
  }
  {
    const FWPM_FILTER0* f = Find(b, "Permit outbound on loopback (IPv6)", Layer::kOutboundV6);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->numFilterConditions, 1u);
    EXPECT_TRUE(Same(f->filterCondition[0].fieldKey, Key(Field::kFlags)));
    // Asks for the given bit to be set rather than for equality, so traffic that carries other
    // flags as well still matches.
    EXPECT_EQ(f->filterCondition[0].matchType, FWP_MATCH_FLAGS_ALL_SET);
    EXPECT_EQ(f->filterCondition[0].conditionValue.type, FWP_UINT32);
    EXPECT_EQ(f->filterCondition[0].conditionValue.uint32, 1u);
  }
  {
    const FWPM_FILTER0* f = Find(b, "Permit outbound to private networks (IPv4)", Layer::kOutboundV4);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->numFilterConditions, 5u);
    // Its mask was stored before those of the later conditions, so this pointer would dangle if
    // the storage moved its elements while growing.
    const auto& first = f->filterCondition[0].conditionValue;
    ASSERT_EQ(first.type, FWP_V4_ADDR_MASK);
    EXPECT_EQ(first.v4AddrMask->addr, 0x0A000000u);
    EXPECT_EQ(first.v4AddrMask->mask, 0xFF000000u);
    const auto& last = f->filterCondition[4].conditionValue;
    EXPECT_EQ(last.v4AddrMask->addr, 0xE0000000u);  // 224.0.0.0/240.0.0.0
    EXPECT_EQ(last.v4AddrMask->mask, 0xF0000000u);
  }
  {
    const FWPM_FILTER0* f = Find(b, "Permit inbound DHCP response (IPv6)", Layer::kInboundV6);
    ASSERT_NE(f, nullptr);
    const auto& remote = f->filterCondition[1].conditionValue;
    ASSERT_EQ(remote.type, FWP_V6_ADDR_MASK);
    EXPECT_EQ(remote.v6AddrMask->addr[0], 0xFE);
    EXPECT_EQ(remote.v6AddrMask->addr[1], 0x80);
    // IPv6 ranges carry a prefix length instead of a mask. Ten bits cover all of 0xFE and the top
    // two bits of 0x80, which is fe80::/10.
    EXPECT_EQ(remote.v6AddrMask->prefixLength, 10);
  }
}

TEST(WfpNative, OwnProgramPermitNeedsItsIdentity) {
  // Without an application condition the permit would let every program of
  // the user through: such a filter is never built.
  const std::vector<Filter> fs = Filters(Rules{{}, true, false, false}, 0);
  struct Case {
    const char* what;
    Identity id;
  };
  // Each case spoils one part of the identity and leaves the other filled in, so the failure can
  // be traced to that part. The second puts a good ID before the empty one, which shows that one
  // usable ID is not enough.
  const Case cases[] = {
      {"no application ID", {{}, {1}}},
      {"an empty application ID", {{{1}, {}}, {1}}},
      {"no user descriptor", {{{1}}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Filter& f : fs) {
      auto n = NativeFilter::Make(f, c.id, kProvider, kSublayer);
      if (f.name.starts_with("Permit unrestricted")) {
        ASSERT_FALSE(n) << f.name;
        EXPECT_EQ(n.error().Code(), codes::kKillSwitchFailed);
      } else {
        // Filters without an application or user condition never look at the identity, so they
        // build even when it is incomplete.
        EXPECT_TRUE(n) << f.name;
      }
    }
  }
}

}  // namespace
}  // namespace qorv::killswitch::wfp

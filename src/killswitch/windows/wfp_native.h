// One filter of the list (wfp_filters.h) as the filtering engine takes it:
// an FWPM_FILTER0 whose conditions point into storage this object owns. No
// platform call happens here, so the translation is checked as data.
#pragma once

#include <windows.h>
// fwpmu.h needs the types of windows.h first.
#include <fwpmu.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "killswitch/wfp_filters.h"

namespace qorv::killswitch::wfp {

// Public SDK values that mingw-w64's headers lack.
inline constexpr UINT32 kSessionFlagDynamic = 0x1;   // FWPM_SESSION_FLAG_DYNAMIC
inline constexpr DWORD kAccessMatchFilter = 0x1;     // FWP_ACTRL_MATCH_FILTER

// Who the own-program permit lets through: the application IDs of our
// executables (any of them matches) run by the user this process runs as.
struct Identity {
  std::vector<std::vector<std::uint8_t>> appIds;  // as FwpmGetAppIdFromFileName0 gives them
  std::vector<std::uint8_t> userDescriptor;       // self-relative security descriptor
};

// "{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}" to a GUID; nothing for anything else.
std::optional<GUID> ParseGuid(std::string_view text);

class NativeFilter {
 public:
  // Fails ("kill_switch_failed") when the filter needs an identity and the one
  // given is empty: a permit without its application condition would let
  // every program of the user through.
  static Result<std::unique_ptr<NativeFilter>> Make(const Filter& filter, const Identity& identity,
                                                   const GUID& provider, const GUID& sublayer);
  NativeFilter(const NativeFilter&) = delete;
  NativeFilter& operator=(const NativeFilter&) = delete;

  // Valid while this object lives; the engine copies what it needs.
  const FWPM_FILTER0& Get() const { return filter_; }

 private:
  NativeFilter() = default;

  FWPM_FILTER0 filter_{};
  GUID provider_{};
  std::wstring name_;
  std::wstring description_;
  std::vector<FWPM_FILTER_CONDITION0> conditions_;
  // Values the conditions point at; a deque never moves what it holds.
  std::deque<UINT64> numbers_;
  std::deque<FWP_BYTE_ARRAY16> bytes16_;
  std::deque<FWP_V4_ADDR_AND_MASK> v4masks_;
  std::deque<FWP_V6_ADDR_AND_MASK> v6masks_;
  std::deque<std::vector<std::uint8_t>> blobData_;
  std::deque<FWP_BYTE_BLOB> blobs_;
};

}  // namespace qorv::killswitch::wfp

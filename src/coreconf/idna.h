// IDNA conversion of one domain to its ASCII (Punycode) form, as used for
// look-ups: UTS #46 non-transitional mapping with the STD3 rules. Backends:
// libidn2 (linux/idna_libidn2.cc) and the system's IdnToAscii
// (windows/idna_windows.cc).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorv::coreconf {

// The ASCII form, or nothing when the text is not a valid domain.
std::optional<std::string> IdnaToAscii(std::string_view utf8);

}  // namespace qorv::coreconf

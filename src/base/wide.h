// UTF-8 <-> UTF-16 for the Windows backends, whose system calls speak wide
// strings. Only built for Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorv::base {

// Sequences that are not UTF-8 become U+FFFD.
std::wstring Widen(std::string_view utf8);
// Nothing when the text is not valid UTF-8 (names and command lines, where a
// replaced character would silently mean something else).
std::optional<std::wstring> WidenExact(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace qorv::base

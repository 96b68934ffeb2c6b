// The text tables, one per language, as compiled-in data.
#pragma once

#include <span>
#include <string_view>

namespace qorv::l10n::internal {

struct Entry {
  std::string_view key;
  std::string_view text;
};

struct LanguageTable {
  std::string_view code;
  std::span<const Entry> entries;
};

// In start-up order: "ru", "en", then the others by code.
std::span<const LanguageTable> AllTables();

}  // namespace qorv::l10n::internal

// The texts the program shows outside its web pages: the tray menu and
// tooltip and the desktop notifications, in the fourteen interface languages.
//
// The table is built once on first use and never changes afterwards, so every
// function here may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::l10n {

// The key's text in lang (falling back to English, then to the key itself),
// with each "{name}" replaced by its value; pairs is read as name, value,
// name, value… and a trailing name without a value is ignored. Values are
// inserted as they are.
std::string T(std::string_view lang, std::string_view key, const std::vector<std::string>& pairs = {});

// The plural form of baseKey ("minutes", "notify.expiryDays") for n, with
// "{n}" replaced by n in decimal.
std::string Plural(std::string_view lang, std::string_view baseKey, std::int64_t n);

// "one", "few", "many" or "other": the form lang's grammar uses for n.
std::string_view pluralForm(std::string_view lang, std::int64_t n);

using Table = std::map<std::string, std::string, std::less<>>;
// The table of one language, or nullptr; and the codes that have one.
const Table* Find(std::string_view lang);
std::vector<std::string> Languages();

}  // namespace qorv::l10n

/*
 * Turns a language code and a key into display text. The compiled-in tables are copied once into a
 * catalogue that keeps both a map by code and the original order. T and Plural look in the
 * requested language first and fall back to English, then to the key itself, so a missing text
 * shows up as its key and not as an error. Placeholders are filled in last, on a copy.
 */
#include "l10n/l10n.h"

#include <utility>

#include "l10n/tables.h"

namespace qorv::l10n {
namespace {

struct Catalogue {
  std::map<std::string, Table, std::less<>> byLang;
  std::vector<std::string> order;
};

const Catalogue& Get() {
  // Initialisation of a local static is thread-safe, and the const result allows pointers into it
  // to be handed out for good.
  static const Catalogue catalogue = [] {
    Catalogue c;
    for (const internal::LanguageTable& lang : internal::AllTables()) {
      Table& t = c.byLang[std::string(lang.code)];
      for (const internal::Entry& e : lang.entries) t.emplace(e.key, e.text);
      c.order.emplace_back(lang.code);
    }
    return c;
  }();
  return catalogue;
}

const std::string* Lookup(const Table* table, std::string_view key) {
  if (!table) return nullptr;
  auto it = table->find(key);
  return it == table->end() ? nullptr : &it->second;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so a value that contains its own placeholder
  // cannot loop for ever.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

const Table* Find(std::string_view lang) {
  const auto& by = Get().byLang;
  auto it = by.find(lang);
  return it == by.end() ? nullptr : &it->second;
}

std::vector<std::string> Languages() { return Get().order; }

std::string T(std::string_view lang, std::string_view key, const std::vector<std::string>& pairs) {
  const std::string* text = Lookup(Find(lang), key);
  if (!text) text = Lookup(Find("en"), key);
  if (!text) return std::string(key);
  std::string out = *text;
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    ReplaceAll(out, "{" + pairs[i] + "}", pairs[i + 1]);
  }
  return out;
}

std::string_view pluralForm(std::string_view lang, std::int64_t n) {
  if (lang.size() != 2) return n == 1 ? "one" : "other";
  if (lang == "ru" || lang == "be" || lang == "uk") {
    // The remainder keeps the sign: -21 gives -1, which fits no range and ends as "many". 112 has
    // r10 2 but r100 12, so it is "many" too.
    const std::int64_t r10 = n % 10, r100 = n % 100;
    if (r10 == 1 && r100 != 11) return "one";
    if (r10 >= 2 && r10 <= 4 && (r100 < 12 || r100 > 14)) return "few";
    return "many";
  }
  if (lang == "ro") {
    if (n == 1) return "one";
    const std::int64_t r100 = n % 100;
    if (n == 0 || (r100 >= 1 && r100 <= 19)) return "few";
    return "other";
  }
  if (lang == "hy") return n == 0 || n == 1 ? "one" : "other";
  if (lang == "zh") return "other";
  return n == 1 ? "one" : "other";
}

std::string Plural(std::string_view lang, std::string_view baseKey, std::int64_t n) {
  const std::string base(baseKey);
  const Table* table = Find(lang);
  const std::string* text = Lookup(table, base + "." + std::string(pluralForm(lang, n)));
  // The language's own ".other" comes before any English text; only then does T step in.
  if (!text) text = Lookup(table, base + ".other");
  std::string out = text ? *text : T(lang, base + ".other");
  ReplaceAll(out, "{n}", std::to_string(n));
  return out;
}

}  // namespace qorv::l10n

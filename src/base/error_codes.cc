/*
 * Expands the QORV_ERROR_CODES list into a table at compile time and derives from it the list of
 * all codes and the list of those that reach the page.
 */
#include "base/error_codes.h"

#include <algorithm>
#include <array>

namespace qorv::codes {
namespace {

struct Entry {
  std::string_view code;
  Reach reach;
};

#define QORV_ERROR_CODE_ENTRY(name, code, reach) Entry{code, Reach::reach},
constexpr Entry kEntries[] = {QORV_ERROR_CODES(QORV_ERROR_CODE_ENTRY)};
#undef QORV_ERROR_CODE_ENTRY

constexpr auto kAll = [] {
  std::array<std::string_view, std::size(kEntries)> all{};
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = kEntries[i].code;
  return all;
}();

// Counted first because an array's size must be a constant; the same test fills kPage, so it ends
// up exactly full.
constexpr std::size_t kPageCount = static_cast<std::size_t>(
    std::count_if(std::begin(kEntries), std::end(kEntries), [](const Entry& e) { return e.reach == Reach::kPage; }));

constexpr auto kPage = [] {
  std::array<std::string_view, kPageCount> page{};
  std::size_t n = 0;
  for (const Entry& e : kEntries) {
    if (e.reach == Reach::kPage) page[n++] = e.code;
  }
  return page;
}();

}  // namespace

// The span points into a constant with static lifetime, so callers may keep it.
std::span<const std::string_view> AllCodes() { return kAll; }

std::span<const std::string_view> PageCodes() { return kPage; }

bool IsKnownCode(std::string_view code) { return std::find(kAll.begin(), kAll.end(), code) != kAll.end(); }

}  // namespace qorv::codes

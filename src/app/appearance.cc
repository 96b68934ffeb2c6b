// Theme, AMOLED variant, accent colour and the introductory hints seen.
#include <algorithm>
#include <array>

#include "app/service.h"
#include "app/settings_rules.h"

namespace qorv::app {
namespace {

// Stores the look of the interface and the list of hints already seen. The methods that take text
// compare it with a fixed list first, then each change goes through UpdateSettings, and a
// successful call returns View(). The setters for theme, accent and AMOLED also call changed(),
// while marking a hint does not.
constexpr std::array<std::string_view, 3> kThemes = {"dark", "light", "system"};
constexpr std::array<std::string_view, 5> kHints = {"auto", "routes", "reliability", "protection", "tray"};

// Works on the constant arrays and on the stored vector of hints alike, because it needs only
// begin() and end().
template <class List>
bool OneOf(const List& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

CommandResult Service::setTheme(const std::string& theme) {
  // Matching is exact, so "dark" passes while "Dark" gets kBadRequest before the store is touched.
  if (!OneOf(kThemes, theme)) return std::unexpected(MakeUserError(codes::kBadRequest));
  auto saved = store_->UpdateSettings([&](store::Settings& s) { s.theme = theme; });
  changed();
  if (!saved) return std::unexpected(saved.error());
  return View();
}

CommandResult Service::setAccent(const std::string& accent) {
  if (!OneOf(kAccents, accent)) return std::unexpected(MakeUserError(codes::kBadRequest));
  auto saved = store_->UpdateSettings([&](store::Settings& s) { s.accent = accent; });
  changed();
  if (!saved) return std::unexpected(saved.error());
  return View();
}

CommandResult Service::setAmoled(bool enabled) {
  auto saved = store_->UpdateSettings([&](store::Settings& s) { s.amoled = enabled; });
  changed();
  if (!saved) return std::unexpected(saved.error());
  return View();
}

CommandResult Service::markOnboardingSeen(const std::string& key) {
  if (!OneOf(kHints, key)) return std::unexpected(MakeUserError(codes::kBadRequest));
  auto saved = store_->UpdateSettings([&](store::Settings& s) {
    // Keeps the list free of duplicates: marking "tray" twice leaves one entry, and the second
    // call still succeeds.
    if (!OneOf(s.onboardingSeen, key)) s.onboardingSeen.push_back(key);
  });
  if (!saved) return std::unexpected(saved.error());
  return View();
}

}  // namespace qorv::app

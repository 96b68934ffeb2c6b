/*
 * Turns a View into the tray's texts and sends a platform icon just what changed; clicks travel
 * the other way, as commands through the Bridge. TrayController::Apply passes a View through the
 * revision gate, builds a TrayText with trayTexts and compares it with the one applied before.
 * Apply runs wholly under mu_, while Click takes no lock and learns the connection state from the
 * atomic status_. The text helpers keep no state.
 */
#include "shell/tray.h"

#include <cstdio>
#include <ctime>

#include "base/time_text.h"
#include "l10n/l10n.h"

namespace qorv::shell {

namespace {

// A null object, a missing key and a value of another type all read as empty, so the result of a
// Find can be passed in unchecked.
std::string StringField(const json::Value* obj, std::string_view key) {
  if (!obj) return {};
  const json::Value* v = obj->Find(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

// As StringField, with 0 for whatever cannot be read as a number.
double NumberField(const json::Value* obj, std::string_view key) {
  if (!obj) return 0;
  const json::Value* v = obj->Find(key);
  return v && v->IsNumber() ? v->AsDouble().value_or(0) : 0;
}

// Length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t SequenceLength(unsigned char lead) {
  // The shifts leave the lead byte's marker bits: 0xD1 >> 5 is 0x6, two bytes; 0xE2 >> 4 is 0xE,
  // three; 0xF0 >> 3 is 0x1E, four.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;  // a stray byte counts as one character
}

}  // namespace

// The cast is there because to_time_t takes a time point in the system clock's own duration.
std::string LocalClockText(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
#ifdef _WIN32
  // The two platforms take these arguments in opposite order; both fill the caller's tm, so no
  // shared buffer is involved.
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

std::string CutTooltip(std::string_view text, std::size_t limit) {
  // First pass: does it fit?
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = SequenceLength(static_cast<unsigned char>(text[i]));
    // A four-byte sequence encodes a character above U+FFFF, which takes a surrogate pair in
    // UTF-16.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  if (units <= limit) return std::string(text);
  std::size_t kept = 0, end = 0;
  while (end < text.size()) {
    const std::size_t len = SequenceLength(static_cast<unsigned char>(text[end]));
    const std::size_t u = len == 4 ? 2 : 1;
    // One unit is reserved for the "…", so limit must be at least 1. With limit 4, "ab😀c" measures
    // 5 units: a and b are kept, the emoji would make 4 where 3 fit, and the result is "ab…".
    if (kept + u > limit - 1) break;
    kept += u;
    // A sequence broken off at the end of the text would step past it.
    end = std::min(end + len, text.size());
  }
  return std::string(text.substr(0, end)) + "…";
}

void CopyUtf16(std::span<char16_t> dest, std::string_view text) {
  if (dest.empty()) return;
  std::size_t out = 0;
  const std::size_t room = dest.size() - 1;  // the last unit is the zero
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = SequenceLength(lead);
    char32_t cp = 0xFFFD;
    bool ok = i + len <= text.size();
    if (ok && len == 1) {
      // SequenceLength also gives 1 for stray bytes of 0x80 and above; they are refused here.
      ok = lead < 0x80;
      cp = lead;
    } else if (ok) {
      // The mask keeps the lead byte's payload bits, 0x1F for two bytes. For D1 8F that is 0x11,
      // and the next byte makes it (0x11 << 6) | 0x0F = 0x44F.
      cp = lead & (0x7F >> len);
      for (std::size_t k = 1; k < len && ok; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        ok = (c & 0xC0) == 0x80;
        cp = (cp << 6) | (c & 0x3F);
      }
      // Overlong forms, surrogates and values past U+10FFFF are not text.
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // kMin is indexed by the sequence length. C0 80 decodes to 0, below the 0x80 that two bytes
      // must reach, and so is refused.
      ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    // Moves on by a single byte, so a good character right after a broken lead byte is still read:
    // E2 41 becomes U+FFFD and "A".
    if (!ok) {
      cp = 0xFFFD;
      len = 1;
    }
    const std::size_t units = cp >= 0x10000 ? 2 : 1;
    // Stops instead of skipping ahead, so the field holds an unbroken beginning of the text.
    if (out + units > room) break;
    if (units == 2) {
      // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its lower ten bits 0x200
      // give DE00.
      dest[out++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      dest[out++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      dest[out++] = static_cast<char16_t>(cp);
    }
    i += len;
  }
  dest[out] = 0;
}

// The disconnected name after the switch also covers a value outside the enumeration.
std::string_view TrayIconName(TrayState state) {
  switch (state) {
    case TrayState::kConnected:
      return "qorv-tray-connected";
    case TrayState::kConnecting:
      return "qorv-tray-connecting";
    case TrayState::kDisconnected:
      break;
  }
  return "qorv-tray-disconnected";
}

std::string minutesText(int minutes, std::string_view lang) {
  if (minutes == 60) return l10n::T(lang, "tray.hour");
  return l10n::Plural(lang, "minutes", minutes);
}

// Divides by 1024 up to the last unit, then shows one decimal below 10 and none for plain bytes.
// 1536 becomes 1.5 of the second unit, 1024 becomes "1" once ".0" is dropped, and 10240 becomes
// "10". A negative rate or NaN counts as 0.
std::string formatRate(std::string_view lang, double rate) {
  static constexpr std::array<std::string_view, 4> kUnits{"units.b", "units.kb", "units.mb", "units.gb"};
  double value = rate > 0 ? rate : 0;
  std::size_t unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char buf[64];
  std::string number;
  if (value < 10 && unit != 0) {
    std::snprintf(buf, sizeof buf, "%.1f", value);
    number = buf;
    if (number.ends_with(".0")) number.resize(number.size() - 2);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f", value);
    number = buf;
  }
  if (lang != "en" && lang != "zh") {
    for (char& c : number) {
      if (c == '.') c = ',';
    }
  }
  return l10n::T(lang, "units.rate", {"value", number + " " + l10n::T(lang, kUnits[unit])});
}

// Starts from the disconnected texts and lets the tunnel's status override them, so an unknown or
// missing status still gives a complete menu.
TrayText trayTexts(const json::Value& view, const std::function<std::string(WallTime)>& clockText) {
  const std::string lang = StringField(&view, "language");
  TrayText t;
  t.Toggle = l10n::T(lang, "tray.connect");
  t.Show = l10n::T(lang, "tray.open");
  t.Quit = l10n::T(lang, "tray.quit");
  t.Pause = l10n::T(lang, "tray.pause");
  t.PauseCancel = l10n::T(lang, "tray.pauseCancel");
  for (std::size_t i = 0; i < kPauseMinutes.size(); ++i) t.PauseFor[i] = minutesText(kPauseMinutes[i], lang);
  t.Tooltip = "Qorv VPN";

  const json::Value* tunnel = view.Find("tunnel");
  const std::string status = StringField(tunnel, "status");
  if (status == "connected") {
    t.Connected = t.CanPause = true;
    t.Toggle = l10n::T(lang, "tray.disconnect");
    t.Tooltip += l10n::T(lang, "tray.connected");
    const std::string location = StringField(tunnel, "locationName");
    if (!location.empty()) t.Tooltip += " (" + location + ")";
    t.Tooltip += "\n↓ " + formatRate(lang, NumberField(tunnel, "rxRate")) + "  ↑ " +
                 formatRate(lang, NumberField(tunnel, "txRate"));
  } else if (status == "connecting") {
    t.Connecting = true;
    t.Toggle = l10n::T(lang, "tray.cancel");
    t.Tooltip += l10n::T(lang, "tray.connecting");
  } else if (status == "error") {
    t.Tooltip += l10n::T(lang, "tray.failed");
  }
  // The pause and firewall notes are added in any state but connected, so they can follow the
  // connecting or failed text. A pausedUntil that does not parse leaves Paused false, and the
  // cancel entry stays hidden.
  if (status != "connected") {
    const std::string paused = StringField(tunnel, "pausedUntil");
    if (!paused.empty()) {
      if (auto when = ParseRfc3339(paused)) {
        t.Paused = true;
        t.Tooltip += l10n::T(lang, "tray.pausedUntil", {"time", clockText(*when)});
      }
    }
    if (StringField(&view, "firewall") == "block") t.Tooltip += l10n::T(lang, "tray.blocked");
  }
  // Cutting comes last, so a long location name costs the rates at the end first.
  t.Tooltip = CutTooltip(t.Tooltip);
  return t;
}

// Bridge and icon are held by reference and must outlive the controller.
TrayController::TrayController(Bridge& bridge, TrayIcon& icon, std::function<std::string(WallTime)> clockText)
    : bridge_(bridge), icon_(icon), clockText_(std::move(clockText)) {}

void TrayController::Apply(const json::Value& view) {
  std::lock_guard lock(mu_);
  if (!gate_.Admit(view)) return;
  const std::string status = StringField(view.Find("tunnel"), "status");
  // Connecting counts as 1 too, so a click on the toggle then cancels the attempt.
  status_.store(status == "connected" || status == "connecting" ? 1 : 0);

  const TrayText next = trayTexts(view, clockText_);
  // Null for the first View, which makes each comparison below send its value.
  const TrayText* prev = applied_ ? &*applied_ : nullptr;
  if (!prev || prev->Toggle != next.Toggle) icon_.SetTitle(TrayEntry::kToggle, next.Toggle);
  // These titles depend on the language alone, so a difference in one of the three compared sends
  // the whole group.
  if (!prev || prev->Show != next.Show || prev->Quit != next.Quit || prev->Pause != next.Pause) {
    icon_.SetTitle(TrayEntry::kOpen, next.Show);
    icon_.SetTitle(TrayEntry::kQuit, next.Quit);
    icon_.SetTitle(TrayEntry::kPause, next.Pause);
    icon_.SetTitle(TrayEntry::kPauseCancel, next.PauseCancel);
    icon_.SetTitle(TrayEntry::kPause5, next.PauseFor[0]);
    icon_.SetTitle(TrayEntry::kPause15, next.PauseFor[1]);
    icon_.SetTitle(TrayEntry::kPause60, next.PauseFor[2]);
  }
  if (!prev || prev->CanPause != next.CanPause) icon_.SetVisible(TrayEntry::kPause, next.CanPause);
  if (!prev || prev->Paused != next.Paused) icon_.SetVisible(TrayEntry::kPauseCancel, next.Paused);
  if (!prev || prev->Tooltip != next.Tooltip) icon_.SetTooltip(next.Tooltip);
  if (!prev || prev->State() != next.State()) icon_.SetIcon(next.State());
  applied_ = next;
}

// Holds no lock while a command runs, so a View arriving meanwhile can be applied.
void TrayController::Click(TrayEntry entry) {
  switch (entry) {
    case TrayEntry::kToggle:
      if (status_.load() == 1) {
        bridge_.Call("disconnect", "null");
      } else {
        const std::string env = bridge_.Call("connect", "null");
        auto parsed = json::Parse(env);
        // The window explains what stopped the connection (no subscription,
        // the disclosure not yet accepted…); an unreadable answer counts too.
        if (!parsed || parsed->Find("error")) bridge_.Show();
      }
      return;
    case TrayEntry::kPause5:
    case TrayEntry::kPause15:
    case TrayEntry::kPause60: {
      // The position must match kPauseMinutes: kPause15 takes index 1 and sends {"minutes":15}.
      const int m = kPauseMinutes[entry == TrayEntry::kPause5 ? 0 : entry == TrayEntry::kPause15 ? 1 : 2];
      bridge_.Call("pause", "{\"minutes\":" + std::to_string(m) + "}");
      return;
    }
    case TrayEntry::kPauseCancel:
      bridge_.Call("cancelPause", "null");
      return;
    case TrayEntry::kOpen:
      bridge_.Show();
      return;
    case TrayEntry::kQuit:
      bridge_.Quit();
      return;
    case TrayEntry::kPause:
      return;  // a sub-menu, nothing to run
  }
}

}  // namespace qorv::shell

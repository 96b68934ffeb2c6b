// Pure rules of the account side of the Service: how pasted links, typed
// codes and order statuses are read. Kept apart from the Service so each can
// be checked on its own against a table of inputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qorv::app {

// The order the Service follows, as the View shows it.
struct OrderView {
  std::string id, status;
  bool ready = false;
  std::string paymentUrl;
  bool guest = false;
  std::string email;
};
json::Value ToJson(const OrderView& o);

// A pasted or detected Telegram sign-in result: the code of a callback link of
// the service's web application (host compared without case, https only,
// path exactly "/auth/callback"), or with allowBare a bare code.
std::optional<std::string> TelegramCallbackCode(std::string_view text, bool allowBare, std::string_view webHost);

// A TV pairing code in the form the service knows (8 characters of the TV
// alphabet), or nothing.
std::optional<std::string> NormalizeTVCode(std::string_view text);

// A referral code from typed text or a "/r/<code>" link of the web
// application, or nothing.
std::optional<std::string> NormalizeReferral(std::string_view text, std::string_view webHost);

// "paid", "failed", "pending", "refunded" or "unknown".
std::string OrderGroup(std::string_view status);

struct PkcePair {
  std::string verifier, challenge;
};
// A verifier of 32 random bytes and its S256 challenge, both Base64 URL-safe
// without padding.
Result<PkcePair> MakePkcePair();
std::string Base64UrlNoPad(std::string_view bytes);

std::string TrimSpace(std::string_view s);

// The code of the service-client error inside e, or "" when there is none.
std::string ApiCode(const Error& e);

}  // namespace qorv::app

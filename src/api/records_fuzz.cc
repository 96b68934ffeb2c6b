// Hostile answers of the service: every decoder must give a record or an
// error, never crash, and a decoded record must encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/client.h"
#include "api/records.h"

namespace {

template <class F>
void Try(const qorv::json::Value& v, F decode) {
  auto r = decode(v);
  if (r) (void)qorv::api::ToJson(*r).Dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qorv::api;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)Client::ReasonOf(text);
  auto v = qorv::json::Parse(text);
  if (!v) return 0;
  (void)DecodeUser(*v);
  Try(*v, DecodeSession);
  (void)DecodeEmailCodeChallenge(*v);
  (void)DecodeOIDCStart(*v);
  (void)DecodeTVPairing(*v);
  Try(*v, DecodeDevice);
  Try(*v, DecodeVersionPolicy);
  Try(*v, DecodeSubscription);
  Try(*v, DecodeLocation);
  Try(*v, DecodeAutoCandidatesResponse);
  Try(*v, DecodePlan);
  Try(*v, DecodePaymentMethod);
  Try(*v, DecodeOrder);
  Try(*v, DecodeOrderStatus);
  Try(*v, DecodeOrderRecord);
  Try(*v, DecodeAutoDiagnosticEvent);
  if (auto c = DecodeTunnelConfig(*v)) {
    (void)ToJson(*c).Dump();
    (void)PickLocation(&*c, "auto");
  }
  return 0;
}

// Plans, checkout, following an order, order history and auto-renewal.
#include <algorithm>

#include "app/service.h"
#include "base/error_codes.h"
#include "app/web_url.h"
#include "base/json_record.h"
#include "base/time_text.h"
#include "l10n/l10n.h"

namespace qorv::app {
namespace {

constexpr auto kStalePending = std::chrono::hours(1);
// An order is asked about this often, for this long, on the Service's clock.
constexpr auto kOrderPoll = std::chrono::seconds(5);
constexpr auto kOrderDeadline = std::chrono::seconds(1800);

}  // namespace

CommandResult Service::plans(const Token& t) {
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto list = (*c)->Catalogue(t);
  if (!list) return std::unexpected(list.error());
  // Starting from an array makes an empty catalogue answer [] rather than nothing.
  json::Value out = json::Value::MakeArray();
  for (const auto& p : *list) out.Push(api::ToJson(p));
  return out;
}

CommandResult Service::paymentMethods(const Token& t, const std::string& planId) {
  if (planId.empty()) return std::unexpected(MakeUserError(codes::kBadRequest));
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto list = (*c)->PaymentMethods(t, planId);
  if (!list) return std::unexpected(list.error());
  json::Value out = json::Value::MakeArray();
  for (const auto& m : *list) out.Push(api::ToJson(m));
  return out;
}

CommandResult Service::checkout(const Token& t, const std::string& planId, const std::string& method,
                                const std::string& referral, const std::string& email) {
  if (planId.empty() || method.empty()) return std::unexpected(MakeUserError(codes::kBadRequest));
  std::string code;
  // A referral of blanks counts as none, but one that cannot be normalised stops the checkout
  // before any order is made.
  if (!TrimSpace(referral).empty()) {
    auto normal = NormalizeReferral(referral, webHost());
    if (!normal) return std::unexpected(MakeUserError(codes::kInvalidReferralCode));
    code = *normal;
  }
  auto c = client();
  if (!c) return std::unexpected(c.error());
  // Read once, so that the request sent and the guest mark in the view agree even if the sign-in
  // state changes meanwhile.
  const bool guest = !store_->SignedIn();
  const std::string address = TrimSpace(email);
  // Starts as an error only so that either branch can assign it.
  Result<api::Order> order = std::unexpected(Error(codes::kUnknown));
  if (!guest) {
    order = (*c)->Checkout(t, planId, method, code);
  } else {
    // The address is checked for guests only, and only for an "@"; with a signed-in account the
    // email argument is not used.
    if (address.find('@') == std::string::npos) return std::unexpected(MakeUserError(codes::kInvalidEmail));
    order = (*c)->GuestOrder(t, address, planId, method, code);
  }
  if (!order) return std::unexpected(order.error());
  // The payment page is opened in the browser and offered again from the
  // order banner, so only an https page is accepted from the service.
  if (!NormalizeWebURL(order->paymentUrl).value_or("").starts_with("https://")) {
    // The service has already made the order, but nothing of it is kept here: order_ and the
    // polling of an earlier order stay as they were.
    return std::unexpected(Error::Typed(ErrorDomain::kApi, codes::kServerFailure, "bad_payment_url", 0,
                                        "server_failure: payment address is not https"));
  }

  OrderView view;
  view.id = order->orderId;
  view.status = order->status;
  view.paymentUrl = order->paymentUrl;
  view.guest = guest;
  if (guest) view.email = address;

  // Derived from the lifetime token, so the polling ends with the Service as well as when the
  // order is replaced or dismissed.
  auto cancel = std::make_shared<CancelSource>(lifetimeToken_);
  std::shared_ptr<CancelSource> previous;
  {
    std::lock_guard lock(mu_);
    // The cancel source and order_ change under one lock so that they belong to the same order.
    // The earlier poll is cancelled after the lock is released.
    previous = std::exchange(orderCancel_, cancel);
    order_ = view;
  }
  if (previous) previous->Cancel();
  changed();
  (void)openHttps(view.paymentUrl);
  // The task outlives this call, so it gets copies. It needs the whole order because the view does
  // not carry the statusToken used for asking.
  spawn([this, token = cancel->GetToken(), o = *order, guest] { pollOrder(token, o, guest); });
  return ToJson(view);
}

void Service::pollOrder(Token token, api::Order order, bool guest) {
  // The deadline is checked against the clock after each wait rather than
  // set on the token, so that it follows the clock the Service was given.
  const SteadyTime deadline = clock_.Steady() + kOrderDeadline;
  // SleepUntil returns true when cancelled, which ends the loop. The last wait is cut to the
  // deadline and then fails the second test, so nothing is asked at that point: with instant
  // answers, requests go out at 5, 10 and so on up to 1795 seconds.
  while (!clock_.SleepUntil(token, std::min(clock_.Steady() + kOrderPoll, deadline)) && clock_.Steady() < deadline) {
    auto c = client();
    if (!c) return;
    auto status = (*c)->OrderStatus(token, order.orderId, order.statusToken);
    // A failed request only costs one round, while a missing client above ends the polling.
    if (!status) continue;
    {
      std::lock_guard lock(mu_);
      // The order may have been dismissed or replaced while the request was under way; a late
      // answer must not be written to another order.
      if (!order_ || order_->id != order.orderId) return;
      order_->status = status->status;
      order_->ready = status->subscriptionReady;
      guest = order_->guest;
    }
    changed();
    if (status->subscriptionReady) {
      // Success is judged by subscriptionReady, not by the status text, so a paid order is
      // followed until its subscription exists.
      notifyPaid();
      if (!guest && store_->SignedIn()) refresh();
      return;
    }
    if (OrderGroup(status->status) == "failed" || status->status == "cancelled" || status->status == "refunded") {
      return;
    }
  }
}

void Service::notifyPaid() {
  // Notify is optional, and calling an empty std::function would throw.
  if (store_->Settings().notificationsOff || !opts_.Notify) return;
  const std::string lang = language();
  (void)opts_.Notify(l10n::T(lang, "notify.paidTitle"), l10n::T(lang, "notify.paidBody"));
}

CommandResult Service::dismissOrder() {
  std::shared_ptr<CancelSource> cancel;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and cancelled outside it. With no order to dismiss, the command
    // still succeeds and pushes a View.
    cancel = std::move(orderCancel_);
    orderCancel_.reset();
    order_.reset();
  }
  if (cancel) cancel->Cancel();
  changed();
  return std::optional<json::Value>();
}

CommandResult Service::orders(const Token& t) {
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto list = (*c)->Orders(t);
  if (!list) return std::unexpected(list.error());
  const WallTime now = clock_.Now();
  json::Value out = json::Value::MakeArray();
  for (const auto& r : *list) {
    const std::string group = OrderGroup(r.status);
    if (group == "pending") {
      // A pending order this old was abandoned at the payment page.
      auto created = ParseRfc3339(r.createdAt);
      // Exactly one hour old is still listed, one second more is not. A creation time that cannot
      // be parsed keeps the order in the list.
      if (created && now - *created > kStalePending) continue;
    }
    json::Value v = api::ToJson(r);
    v.Append("group", group);
    out.Push(std::move(v));
  }
  return out;
}

CommandResult Service::setAutoRenew(const Token& t, const std::string& id, bool enabled) {
  {
    // The id goes into the request's path: only subscriptions of this
    // account are asked about.
    std::lock_guard lock(mu_);
    if (id.empty() || std::none_of(subscriptions_.begin(), subscriptions_.end(),
                                   [&](const api::Subscription& s) { return s.id == id; })) {
      return std::unexpected(MakeUserError(codes::kBadRequest));
    }
  }
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto renewal = (*c)->SetAutoRenew(t, id, enabled);
  if (!renewal) return std::unexpected(renewal.error());
  {
    std::lock_guard lock(mu_);
    // The lock was free during the request, so the list may have been reloaded: the subscription
    // is looked up again by id, and if it is gone nothing is written.
    for (auto& s : subscriptions_) {
      if (s.id != id) continue;
      api::Renewal next = *renewal;
      if (s.renewal) {
        // The answer speaks only for the switch; the charge shown before
        // stays until the next load.
        next = *s.renewal;
        next.enabled = renewal->enabled;
        next.source = renewal->source;
        next.reversible = renewal->reversible;
      }
      s.renewal = next;
      // The switch is held twice, here and in the renewal record, and both must change together.
      s.autoRenew = next.enabled;
    }
  }
  changed();
  // The View already shows the new switch; the refresh then brings the remaining renewal details
  // up to date.
  startRefresh();
  return std::optional<json::Value>();
}

}  // namespace qorv::app

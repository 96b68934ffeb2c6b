/*
 * Builds error chains and searches them. Each link owns its cause through a shared pointer to a
 * const Error, so copies of an error share the rest of the chain.
 */
#include "base/error.h"

namespace qorv {

Error Error::Wrap(std::string context, Error cause) {
  // The code is copied before the cause is moved from on the next line; the order matters.
  Error e(cause.code_, std::move(context));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Typed(ErrorDomain domain, std::string_view code, std::string reason, int status, std::string message) {
  Error e(code, std::move(message));
  e.domain_ = domain;
  e.reason_ = std::move(reason);
  e.status_ = status;
  return e;
}

Error Error::WithCause(Error cause) const {
  // Unlike Wrap, this keeps its own code and domain, and replaces any earlier cause.
  Error e = *this;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string Error::Text() const {
  std::string out = message_.empty() ? code_ : message_;
  if (cause_) {
    out += ": ";
    out += cause_->Text();
  }
  return out;
}

const Error* Error::FindDomain(ErrorDomain domain) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->domain_ == domain) return e;
  }
  return nullptr;
}

bool Error::Has(std::string_view code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ == code) return true;
  }
  return false;
}

}  // namespace qorv

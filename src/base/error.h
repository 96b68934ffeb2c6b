// Errors as values.
//
// An Error has a short lower_snake code ("no_network", "invalid_json"), an
// optional message, an optional cause and a domain. Lower layers wrap what
// they get from below with context (Wrap), and the code of the innermost
// error stays the code of the chain, so an upper layer can still find it.
// The domain marks errors that carry a typed meaning across layers (the
// user-facing error, the tunnel error, the service client's error); FindDomain
// walks the chain to the first one of a domain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error_codes.h"

namespace qorv {

enum class ErrorDomain : unsigned char {
  kGeneric,
  kUser,    // crosses to the user interface as is
  kTunnel,  // the tunnel engine's error
  kApi,     // the account service client's error
};

class Error {
 public:
  Error() : code_(codes::kUnknown) {}
  // Codes come from base/error_codes.h.
  explicit Error(std::string_view code, std::string message = {}) : code_(code), message_(std::move(message)) {}

  // Adds context to an error: the result has the cause's code and domain-less
  // context; Text() reads "context: cause text".
  static Error Wrap(std::string context, Error cause);

  // An error of a domain, with the fields that domain uses.
  static Error Typed(ErrorDomain domain, std::string_view code, std::string reason = {}, int status = 0,
                     std::string message = {});

  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::string& Reason() const { return reason_; }
  int Status() const { return status_; }
  ErrorDomain Domain() const { return domain_; }
  const Error* Cause() const { return cause_.get(); }

  // Returns a copy with the given cause attached (kept reachable for Find*).
  Error WithCause(Error cause) const;

  // The message (or the code when there is none), followed by ": " and the
  // cause's text when there is a cause.
  std::string Text() const;

  // The first error in the chain (this one first) of the domain, or nullptr.
  const Error* FindDomain(ErrorDomain domain) const;
  // True when any error in the chain has this code.
  bool Has(std::string_view code) const;

 private:
  std::string code_;
  std::string message_;
  std::string reason_;
  int status_ = 0;
  ErrorDomain domain_ = ErrorDomain::kGeneric;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string_view code, std::string message = {}) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace qorv

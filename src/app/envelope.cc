/*
 * Builds a command's JSON answer, testing for failure first because a failed result holds no
 * optional.
 */
#include "app/envelope.h"

namespace qorv::app {

json::Value Envelope(const CommandResult& r) {
  json::Value env = json::Value::MakeObject();
  if (!r) {
    env.Append("error", ToJson(userError(r.error())));
  } else if (r->has_value()) {
    env.Append("result", **r);
  }
  return env;
}

}  // namespace qorv::app

// One running GUI per user: the first start holds the lock; a later start
// hands its arguments to it and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace qorv::shell {

class SingleInstance {
 public:
  using ArgsHandler = std::function<void(const std::vector<std::string>& args)>;

  // Takes the lock named `id` in `runtimeDir` (the user's runtime folder when
  // empty). When another process holds it, `args` are delivered to it and the
  // result is nullptr. Otherwise the returned lock listens and calls onArgs,
  // on its own thread, for every later start of the same user; other users'
  // processes are refused. Errors: the folder is unsafe, or the holder cannot
  // be reached.
  static Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& id, const std::vector<std::string>& args,
                                                         ArgsHandler onArgs, std::string runtimeDir = {});
  virtual ~SingleInstance() = default;

 protected:
  SingleInstance() = default;
};

}  // namespace qorv::shell

// Arbitrary command names and argument bytes: Dispatch must answer every one
// with a result or a user error, and the envelope must always serialise.
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "app/envelope.h"
#include "store/sealer.h"

namespace {

qorv::app::Service& TheService() {
  static std::shared_ptr<qorv::app::Service> service = [] {
    const auto dir = std::filesystem::temp_directory_path() / "qorv-dispatch-fuzz";
    qorv::app::Options o;
    o.Version = "1.1.0";
    o.DataDir = (dir / "data").string();
    o.sealer = std::shared_ptr<qorv::store::Sealer>(
        qorv::store::NewKeyFileSealer(dir / "seal.key", "entropy-under-test-31-bytes-abc"));
    auto s = qorv::app::Service::New(std::move(o));
    if (!s) std::abort();
    return *s;
  }();
  return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line names the command; the rest is its argument bytes.
  const auto nl = in.find('\n');
  const std::string_view name = in.substr(0, nl);
  const std::string_view args = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  // Commands that reach the outside world are not for fuzzing.
  if (name == "openURL") return 0;
  auto r = TheService().Dispatch(qorv::Token(), name, args);
  if (!r && r.error().FindDomain(qorv::ErrorDomain::kUser) == nullptr) std::abort();
  (void)qorv::app::Envelope(r).Dump();
  return 0;
}

// serve-ui's request heads come from any local program. None may crash the
// parser or leave it promising what it does not hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qorvsctl/serve_ui_http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qorv::tools::http::Request req;
  if (qorv::tools::http::ParseHead(text, req) != qorv::tools::http::ParseStatus::kOk) return 0;
  if (req.path.empty() || req.path.front() != '/') std::abort();
  if (req.path.find_first_of(" \r\n") != std::string::npos) std::abort();
  if (req.contentLength > qorv::tools::http::kMaxBodyBytes) std::abort();
  if (req.headers.contains("transfer-encoding")) std::abort();
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos || value.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}

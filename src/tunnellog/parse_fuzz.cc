// Feeds arbitrary file contents through the line splitter, the parser and the
// redaction, as Read does with the core's files.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tunnellog/tunnellog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> raw;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    raw.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  const auto zone = qorv::tunnellog::Zone::Fixed(std::chrono::hours(3));
  qorv::tunnellog::Filter filter;
  filter.query = "a";
  for (const auto& line : qorv::tunnellog::Parse(raw, "core", zone)) {
    (void)filter.Matches(line);
    (void)qorv::tunnellog::Redact(line.text, {"secret-value"});
    (void)qorv::tunnellog::ToJson(line).Dump();
  }
  return 0;
}

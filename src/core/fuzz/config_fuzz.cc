/*
 * Feeds arbitrary bytes to the config loader as text and discards the result.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = qorv::core::LoadConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)c;
  return 0;
}

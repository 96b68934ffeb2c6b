// Parses arbitrary bytes; whatever parses must serialise and parse back to
// the same tree.
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = qorv::json::Parse(text, {.maxDepth = 64});
  if (!v) return 0;
  const std::string once = v->Dump();
  auto again = qorv::json::Parse(once, {.maxDepth = 64});
  if (!again || !(*again == *v) || again->Dump() != once) std::abort();
  (void)v->DumpIndented(2);
  return 0;
}

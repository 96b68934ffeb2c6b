// Hostile state files: whatever decodes must encode and decode to the same
// records.
#include <cstdlib>
#include <string_view>

#include "store/records.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto tree = qorv::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size), {.maxDepth = 32});
  if (!tree) return 0;
  auto rec = qorv::store::PersistedFromJson(*tree);
  if (!rec) return 0;
  auto again = qorv::store::PersistedFromJson(qorv::store::ToJson(*rec));
  if (!again || !(again->settings == rec->settings) || !(again->user == rec->user)) std::abort();
  return 0;
}

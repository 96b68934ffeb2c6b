#include <cctype>
#include <limits>
#include <memory>

#include "core/core.h"
#include "core/engine.h"

namespace qorv::core {

std::string OneLine(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

Result<std::unique_ptr<Instance>> Start(std::string_view config) {
  auto loaded = LoadConfig(config);
  if (!loaded) return Fail("load_config", "load config: " + loaded.error().Message());
  auto engine = Engine::Build(std::move(*loaded));
  if (!engine) return Fail("build_core", "build core: " + engine.error().Text());
  if (auto r = (*engine)->Start(); !r) {
    (*engine)->Close();
    return Fail("start_core", "start core: " + r.error().Text());
  }
  return std::unique_ptr<Instance>(std::move(*engine));
}

int RunChild(std::istream& in, std::ostream& out) {
  // Not zeroed: the stream fills only as much as the config needs, and a
  // zeroed MiB would be a MiB of private memory in every core for its life.
  constexpr std::size_t kInputBuffer = 1 << 20;
  auto buffer = std::make_unique_for_overwrite<char[]>(kInputBuffer);
  in.rdbuf()->pubsetbuf(buffer.get(), static_cast<std::streamsize>(kInputBuffer));
  std::string line;
  // getline fails only when not one byte (not even the line feed) arrived.
  if (!std::getline(in, line)) {
    out << "error no config\n" << std::flush;
    return 2;
  }
  std::string_view trimmed = line;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  auto instance = Start(trimmed);
  line.clear();
  line.shrink_to_fit();
  if (!instance) {
    out << "error " << OneLine(instance.error().Message()) << "\n" << std::flush;
    return 1;
  }
  out << "ok\n" << std::flush;
  // From here the parent may ask for the node counters; the end of the input
  // is still the stop, and anything else it sends is dropped.
  char request[64];
  for (;;) {
    in.getline(request, sizeof request);
    if (in.eof()) break;
    if (in.fail()) {
      // Longer than any request: skip the rest of that line.
      in.clear();
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      if (in.eof()) break;
      continue;
    }
    std::string_view text(request);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (text == "stats") {
      const NodeBytes node = (*instance)->Node();
      out << "stats " << node.received << ' ' << node.sent;
      if (const auto traffic = (*instance)->Traffic()) out << ' ' << traffic->received << ' ' << traffic->sent;
      out << '\n' << std::flush;
    }
  }
  (*instance)->Close();
  return 0;
}

}  // namespace qorv::core

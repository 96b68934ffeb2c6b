// The window program with a user's script beside its pages, for tests that
// drive the real window end to end (the demo world's window test): the same
// GUI mode as qorvsvpn, plus the page file named by QORV_PAGE_DRIVER, loaded
// after the pages' own scripts from their own origin, and a page call
// "report" whose argument lines go to the file named by QORV_PAGE_REPORT.
// Built with the tests only; the program itself has no such hooks.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "shell/gui.h"
#include "shell/assets.h"

namespace {

std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qorv::shell;
  const char* driverPath = std::getenv("QORV_PAGE_DRIVER");
  const char* reportPath = std::getenv("QORV_PAGE_REPORT");
  if (!driverPath || !reportPath) {
    std::cerr << "QORV_PAGE_DRIVER (a script) and QORV_PAGE_REPORT (a file) must be set\n";
    return 2;
  }
  static const std::string driver = ReadAll(driverPath);
  if (driver.empty()) {
    std::cerr << "no script in " << driverPath << "\n";
    return 2;
  }
  static std::mutex reportMu;
  GuiTestHooks hooks;
  hooks.pages = [](AssetLookup embedded) -> AssetLookup {
    return [embedded](std::string_view path) -> std::optional<Asset> {
      if (path == "/page_driver.js") return Asset{driver, MimeTypeFor("a.js")};
      auto a = embedded(path);
      if (a && (path == "/index.html" || path == "/" || path.empty())) {
        static const std::string page = [&] {
          std::string html(a->data);
          const auto at = html.rfind("</body>");
          return html.insert(at == std::string::npos ? html.size() : at, "<script src=\"page_driver.js\"></script>\n");
        }();
        return Asset{page, a->mimeType};
      }
      return a;
    };
  };
  const std::string report = reportPath;
  hooks.call = [report](std::string_view method, std::string_view args) -> std::optional<std::string> {
    if (method != "report") return std::nullopt;
    std::lock_guard lock(reportMu);
    std::ofstream out(report, std::ios::app);
    out << args << "\n";
    return std::string(R"({"result":{}})");
  };
  std::signal(SIGPIPE, SIG_IGN);
  return RunGui(std::vector<std::string>(argv + 1, argv + argc), hooks);
}

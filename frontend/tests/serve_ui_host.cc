// The page tests' server: a Service on the given data directory behind
// serve-ui, exactly as "qorvsctl --data-dir DIR serve-ui ..." runs it.
//   qorv_serve_ui_host DATA_DIR [--api-base URL --api-direct URL --ca-file PEM]
//                      [serve-ui arguments]
// The API options point the Service at the service double for the page
// tests that sign in and buy.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "app/service.h"
#include "entry/entry.h"
#include "qorvsctl/serve_ui.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: qorv_serve_ui_host DATA_DIR [--port P] [--test-hooks]\n", stderr);
    return 2;
  }
  qorv::app::Options opts;
  opts.Version = qorv::entry::ThisBuild().version;
  opts.API = qorv::entry::ClientConfig();
  opts.DataDir = argv[1];
  int next = 2;
  for (; next + 1 < argc; next += 2) {
    const std::string flag = argv[next];
    if (flag == "--api-base") opts.API.baseURL = argv[next + 1];
    else if (flag == "--api-direct") opts.API.directURL = argv[next + 1];
    else if (flag == "--ca-file") opts.API.caFile = argv[next + 1];
    else break;
  }
  auto made = qorv::app::Service::New(std::move(opts));
  if (!made) {
    std::fprintf(stderr, "cannot open the application data: %s\n", made.error().Text().c_str());
    return 1;
  }
  std::vector<std::string> args(argv + next, argv + argc);
  const int rc = qorv::tools::ServeUi(**made, args);
  if (!(*made)->Shutdown()) std::_Exit(rc);
  return rc;
}

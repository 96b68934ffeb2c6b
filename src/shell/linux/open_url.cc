#include "shell/open_url.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "app/web_url.h"

extern char** environ;

namespace qorv::shell {

Result<void> OpenURL(const std::string& address) {
  auto url = app::NormalizeWebURL(address);
  if (!url) return std::unexpected(url.error());
  std::string program = "xdg-open";
  char* argv[] = {program.data(), url->data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) return Fail("open_url_failed", std::string("xdg-open: ") + std::strerror(rc));
  // Reap the opener whenever it ends; nobody waits for the browser.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace qorv::shell

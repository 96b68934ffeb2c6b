/*
 * Opens a web address in the desktop's browser by passing its normalised form to xdg-open, under
 * the identity PlanLaunch settles on. A failure at any step before xdg-open runs is returned to
 * the caller.
 */
#include "shell/open_url.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/web_url.h"
#include "shell/linux/open_as_user.h"

extern char** environ;

namespace qorv::shell {

Result<void> OpenURL(const std::string& address) {
  auto url = app::NormalizeWebURL(address);
  if (!url) return std::unexpected(url.error());
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto plan = linux_open::PlanLaunch(env, ::geteuid(), linux_open::SystemAccount);
  if (!plan) return std::unexpected(plan.error());
  auto pid = linux_open::Launch(*plan, "xdg-open", {*url});
  if (!pid) return std::unexpected(pid.error());
  // Reap the opener whenever it ends; nobody waits for the browser.
  std::thread([pid = *pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  // Success means xdg-open was started, not that a page appeared.
  return {};
}

}  // namespace qorv::shell

// The Service's side of the geo data: when the routing needs the files, the
// automatic download with its retries, and the commands.
#include <chrono>

#include "app/service.h"
#include "app/user_error.h"

namespace qorv::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kGeoDownloadLimit = 15min;
// Waits before the automatic download's attempts.
constexpr std::chrono::seconds kGeoRetryDelays[] = {0s, 30s, 120s, 600s};

}  // namespace

void Service::makeGeo() {
  geodata::Options o;
  o.dir = fs::Path(opts_.DataDir) / "geodata";
  o.baseUrl = opts_.GeoDataURL;
  o.transport = opts_.Transport;
  if (!o.transport) {
    if (auto t = api::NewPlatformTransport()) o.transport = *t;
  }
  // A test or staging service's certificates vouch for its geo mirror too.
  o.caFile = opts_.API.caFile;
  o.clock = &clock_;
  o.onChange = [this] { changed(); };
  geo_ = std::make_unique<geodata::Manager>(std::move(o));
}

std::string Service::geoAssetsDir(const store::Connection& c) const {
  if (c.serviceRulesOff) return "";
  return geo_->InstalledDir();
}

bool Service::geoNeeded() const {
  return store_->SignedIn() && !store_->Settings().connection.serviceRulesOff && !geo_->GetState().installed;
}

void Service::maybeDownloadGeoData() {
  if (!geoNeeded()) return;
  {
    std::lock_guard lock(mu_);
    if (geoAuto_) return;
    geoAuto_ = true;
  }
  const bool started = spawn([this] {
    for (auto delay : kGeoRetryDelays) {
      if (clock_.SleepFor(lifetimeToken_, delay)) break;
      if (!geoNeeded()) break;
      if (geo_->GetState().running) continue;
      CancelSource limit = CancelSource::WithTimeout(lifetimeToken_, kGeoDownloadLimit);
      auto r = geo_->Download(limit.GetToken());
      if (r) break;
      log_->Write(tunnellog::Severity::kWarning, tunnellog::kSourceNetwork,
                  "geo data download failed: " + r.error().Text());
      if (r.error().Code() == codes::kCancelled) break;
    }
    std::lock_guard lock(mu_);
    geoAuto_ = false;
  });
  if (!started) {
    std::lock_guard lock(mu_);
    geoAuto_ = false;
  }
}

void Service::downloadGeoData() {
  spawn([this] {
    CancelSource limit = CancelSource::WithTimeout(lifetimeToken_, kGeoDownloadLimit);
    auto r = geo_->Download(limit.GetToken());
    // The result shows in the View's geo data record; the log keeps why.
    if (!r && r.error().Code() != codes::kCancelled) {
      log_->Write(tunnellog::Severity::kWarning, tunnellog::kSourceNetwork,
                  "geo data download failed: " + r.error().Text());
    }
  });
}

Result<void> Service::removeGeoData() {
  if (!store_->Settings().connection.serviceRulesOff) return std::unexpected(MakeUserError(codes::kBadRequest));
  if (auto r = geo_->Remove(); !r) return std::unexpected(MakeUserError(codes::kBadRequest, r.error().Text()));
  return {};
}

}  // namespace qorv::app

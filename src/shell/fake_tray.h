// A TrayIcon that records every change, for tests of the controller.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/tray.h"

namespace qorv::shell {

class FakeTrayIcon : public TrayIcon {
 public:
  void SetIcon(TrayState state) override {
    record(state == TrayState::kConnected    ? "icon:connected"
           : state == TrayState::kConnecting ? "icon:connecting"
                                             : "icon:normal");
  }
  void SetTooltip(const std::string& text) override {
    record("tooltip");
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }
  void SetTitle(TrayEntry e, const std::string& title) override {
    record("title");
    std::lock_guard lock(mu_);
    titles_[e] = title;
  }
  void SetVisible(TrayEntry e, bool visible) override {
    record("visible");
    std::lock_guard lock(mu_);
    visible_[e] = visible;
  }

  std::vector<std::string> TakeOps() {
    std::lock_guard lock(mu_);
    return std::exchange(ops_, {});
  }
  std::string Tooltip() {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  std::string Title(TrayEntry e) {
    std::lock_guard lock(mu_);
    return titles_[e];
  }
  bool Visible(TrayEntry e) {
    std::lock_guard lock(mu_);
    return visible_[e];
  }

 private:
  void record(std::string op) {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
  }
  std::mutex mu_;
  std::vector<std::string> ops_;
  std::string tooltip_;
  std::map<TrayEntry, std::string> titles_;
  std::map<TrayEntry, bool> visible_;
};

}  // namespace qorv::shell

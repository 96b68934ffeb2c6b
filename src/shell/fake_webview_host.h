// A Window that records what was asked of it, for tests of the Bridge and the
// tray without a display.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/webview_host.h"

namespace qorv::shell {

class FakeWindow : public Window {
 public:
  struct Event {
    std::string name;
    json::Value value;
  };

  void Emit(std::string_view name, const json::Value& value) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), value});
  }
  void Show() override { record("show"); }
  void Hide() override { record("hide"); }
  void Unminimise() override { record("unminimise"); }
  void SetTheme(WindowTheme theme) override {
    record(theme == WindowTheme::kLight ? "theme:light" : theme == WindowTheme::kDark ? "theme:dark" : "theme:system");
  }
  void SetBackground(Rgba c) override {
    record("background:" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
           std::to_string(c.a));
  }
  std::string ReadClipboard() override { return clipboard; }
  Result<std::string> SaveFileDialog(const std::string& name, const std::vector<FileFilter>& filters) override {
    std::lock_guard lock(mu_);
    dialogName_ = name;
    dialogFilters_ = filters;
    return savePath;
  }
  void Quit() override { record("quit"); }

  std::vector<std::string> Ops() {
    std::lock_guard lock(mu_);
    return ops_;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::string DialogName() {
    std::lock_guard lock(mu_);
    return dialogName_;
  }
  std::vector<FileFilter> DialogFilters() {
    std::lock_guard lock(mu_);
    return dialogFilters_;
  }

  std::string clipboard;
  std::string savePath;  // what the dialog answers; empty: cancelled

 private:
  void record(std::string op) {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
  }
  std::mutex mu_;
  std::vector<std::string> ops_;
  std::vector<Event> events_;
  std::string dialogName_;
  std::vector<FileFilter> dialogFilters_;
};

}  // namespace qorv::shell

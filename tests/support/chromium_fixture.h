#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

// The test world of the worker: the fake site (tests/xsite/server.py) on a free
// loopback port, and Debian's Chromium, headless, pointed at it for x.com and
// twitter.com. Both are started by the test and ended by their pid. Constructors
// throw std::runtime_error when something cannot be started in time.
namespace testing_support {

class FakeSite {
 public:
  explicit FakeSite(const nlohmann::json& scenario = nlohmann::json::object());
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  int port() const { return port_; }
  // Replaces the scenario; the next request sees the new one.
  void set_scenario(const nlohmann::json& scenario);
  // What the pages recorded (README.md: records), oldest first.
  std::vector<nlohmann::json> records() const;
  std::vector<nlohmann::json> unfollows() const;
  // The handles of those unfollows, in order.
  std::vector<std::string> unfollowed_handles() const;
  // Polls the records until `done` holds or the time-out passes; false on time-out.
  bool wait_for_records(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> server_;
  int port_ = 0;
};

struct ChromiumOptions {
  // Tabs open at start, in this order of opening (none: one about:blank tab).
  std::vector<std::string> start_urls;
};

class Chromium {
 public:
  explicit Chromium(const FakeSite& site, const ChromiumOptions& options = {});
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // The debugging endpoint, "http://127.0.0.1:PORT".
  const std::string& endpoint() const { return endpoint_; }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  // Ends the browser now, by its pid; safe to call from another thread.
  void kill();
  // The page targets the browser lists at /json/list, as JSON objects.
  nlohmann::json list_targets() const;

 private:
  void wait_for_start_tabs(const std::vector<std::string>& urls, std::chrono::steady_clock::time_point deadline) const;
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
  std::string endpoint_;
};

// A DevTools endpoint of a browser without any context (tests/xsite/fake_devtools.py).
class ContextlessBrowser {
 public:
  ContextlessBrowser();
  ~ContextlessBrowser();
  ContextlessBrowser(const ContextlessBrowser&) = delete;
  ContextlessBrowser& operator=(const ContextlessBrowser&) = delete;

  const std::string& endpoint() const { return endpoint_; }

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> server_;
  std::string endpoint_;
};

// A loopback port that takes connections and never answers on them, like a hung browser.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// GET http://127.0.0.1:port/path over plain HTTP: the body, or an empty text when
// nothing answers within the time-out.
std::string http_get_local(int port, const std::string& path,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The same with another method (Chromium opens tabs only on PUT /json/new).
std::string http_request_local(int port, const std::string& method, const std::string& path,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A port on 127.0.0.1 that nothing listens on at the moment.
int unused_local_port();

}  // namespace testing_support

#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cdp/cdp.h"

// The one WebSocket to the browser, kept behind this header so that Beast is
// compiled in connection.cpp alone.
namespace cdp {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

Deadline deadline_after(int timeout_ms);

struct Event {
  std::string session_id;  // empty: the browser's own session
  std::string method;
  json params;
};

class Connection {
 public:
  // GET <endpoint>/json/version for the browser's WebSocket address, then the handshake; a debugger URL from
  // identify() goes straight to the handshake.
  static Result<std::shared_ptr<Connection>> open(const std::string& endpoint, Deadline deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and waits for its reply; events arriving meanwhile are queued.
  // The reply's "result", or its "error" as text.
  Result<json> call(const std::string& method, const json& params, const std::string& session_id, Deadline deadline);
  // Takes the first queued or arriving event that matches.
  Result<Event> wait_for_event(const std::function<bool(const Event&)>& matches, Deadline deadline);
  // Forgets the queued events of one session.
  void discard_events(const std::string& session_id);
  bool is_closed() const;
  void close();

 private:
  friend Result<BrowserIdentity> identify(const std::string& endpoint);
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cdp

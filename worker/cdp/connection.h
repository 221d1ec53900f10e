#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/cdp.h"

// The one WebSocket to the browser, kept behind this header so that Beast is
// compiled in connection.cpp alone.
namespace cdp {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

Deadline deadline_after(int timeout_ms);

// What a command for a tab that was closed fails with.
inline constexpr std::string_view kTabClosedText = "the tab was closed";
// What a command fails with when the tab's page crashes under it.
inline constexpr std::string_view kTabCrashedText = "the tab crashed";

struct Event {
  std::string session_id;  // empty: the browser's own session
  std::string method;
  json params;
  std::uint64_t sequence = 0;  // from 1 in order of arrival
};

class Connection {
 public:
  // GET /json/version of the endpoint's host and port for the browser's WebSocket address, then the handshake. A
  // debugger URL (from identify(), or given) reaches the browser there only when it has the id the URL names.
  static Result<std::shared_ptr<Connection>> open(const std::string& endpoint, Deadline deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and waits for its reply; events arriving meanwhile are queued.
  // The reply's "result", or its "error" as text. A command for a page that has crashed fails at once with
  // kTabCrashedText, unless the browser answers it itself (a navigation, which brings the page back).
  Result<json> call(const std::string& method, const json& params, const std::string& session_id, Deadline deadline);
  // Takes the first queued or arriving event that matches.
  Result<Event> wait_for_event(const std::function<bool(const Event&)>& matches, Deadline deadline);
  // Forgets the queued events of one session.
  void discard_events(const std::string& session_id);
  // The sequence number of the newest event so far (0 before the first).
  std::uint64_t last_event_sequence() const;
  // The queued events of one session that came after that number, oldest first; an error when some of them
  // were dropped or discarded, so that what is left no longer tells all.
  Result<std::vector<Event>> events_after(std::uint64_t sequence, const std::string& session_id) const;
  // True once the browser said the session was detached (its tab closed), or answered that it no longer knows it.
  bool is_detached(const std::string& session_id) const;
  // When that was first known; none while the session is attached.
  std::optional<Clock::time_point> detached_at(const std::string& session_id) const;
  // True once the session's page crashed, until it shows a new document.
  bool is_crashed(const std::string& session_id) const;
  bool is_closed() const;
  // Takes in what the browser has sent so far, without waiting for more.
  void poll();
  // Waits for the connection to close until the deadline: true when it has.
  bool closes_by(Deadline deadline);
  void close();

 private:
  friend Result<BrowserIdentity> identify(const std::string& endpoint);
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cdp

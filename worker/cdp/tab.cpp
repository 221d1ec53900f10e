#include <algorithm>
#include <thread>

#include "cdp/cdp.h"
#include "cdp/connection.h"
#include "cdp/remote.h"
#include "cdp/reply.h"

namespace cdp {

namespace {

constexpr auto kSelectorPollInterval = std::chrono::milliseconds(25);

// Network events are taken from the bounded queue as they come while an answer is awaited, so that they cannot crowd
// out the answer; the closing of the tab is looked for between short waits, as it may be known without an event.
constexpr auto kAnswerPollInterval = std::chrono::milliseconds(200);

// A browser that is closing detaches its tabs a moment before it drops the connection; a tab that a person closed
// leaves the connection open past this.
constexpr auto kBrowserClosingGrace = std::chrono::seconds(3);

bool is_main_frame_navigation(const Event& event, const std::string& frame_id) {
  const json* frame = reply::member(event.params, "frame");
  if (event.method != "Page.frameNavigated" || frame == nullptr) return false;
  return reply::text(*frame, "id") == frame_id && reply::member(*frame, "parentId") == nullptr;
}

}  // namespace

Tab::Tab(std::shared_ptr<Connection> connection, std::string target_id, std::string session_id,
         std::string main_frame_id)
    : connection_(std::move(connection)),
      target_id_(std::move(target_id)),
      session_id_(std::move(session_id)),
      main_frame_id_(std::move(main_frame_id)) {}

Result<void> Tab::navigate(const std::string& url, int timeout_ms) {
  const Deadline deadline = deadline_after(timeout_ms);
  const std::string timed_out = "navigation to " + url + " timed out after " + std::to_string(timeout_ms) + " ms";
  // Lifecycle events of earlier documents must not end this wait.
  connection_->discard_events(session_id_);
  auto started = connection_->call("Page.navigate", {{"url", url}}, session_id_, deadline);
  // The browser itself takes a navigation, which is what brings a crashed page back: one that crashed just as it
  // was sent is sent again.
  if (!started && crashed()) started = connection_->call("Page.navigate", {{"url", url}}, session_id_, deadline);
  if (!started)
    return std::unexpected(connection_->is_closed() || Clock::now() < deadline ? started.error() : timed_out);
  const std::string error_text = reply::text_or(*started, "errorText", "");
  if (!error_text.empty()) return std::unexpected("navigation to " + url + " failed: " + error_text);
  // Without a loader the navigation stayed inside the document (a fragment): nothing loads.
  auto started_loader = reply::text(*started, "loaderId");
  if (!started_loader) return {};
  std::string loader_id = std::move(*started_loader);
  const std::string frame_id = reply::text_or(*started, "frameId", "");
  // A crash told before the browser took the navigation was the page before it, which the navigation replaces.
  const std::uint64_t taken_at = connection_->last_event_sequence();

  while (true) {
    auto event = connection_->wait_for_event(
        [&](const Event& e) {
          if (e.session_id.empty()) {
            return e.method == "Target.detachedFromTarget" && reply::text(e.params, "sessionId") == session_id_;
          }
          if (e.session_id != session_id_) return false;
          if (e.method == "Inspector.targetCrashed") return e.sequence > taken_at;
          if (is_main_frame_navigation(e, frame_id)) return true;
          return e.method == "Page.lifecycleEvent" && reply::text(e.params, "name") == "load" &&
                 reply::text(e.params, "loaderId") == loader_id && reply::text(e.params, "frameId") == frame_id;
        },
        deadline);
    if (!event) return std::unexpected(connection_->is_closed() ? event.error() : timed_out);
    if (event->method == "Target.detachedFromTarget")
      return std::unexpected("the tab was closed during navigation to " + url);
    if (event->method == "Inspector.targetCrashed")
      return std::unexpected("the tab crashed during navigation to " + url);
    if (event->method == "Page.frameNavigated") {
      // A redirect by script replaces the document: its load is the one to wait for.
      const json* frame = reply::member(event->params, "frame");
      if (frame != nullptr) loader_id = reply::text_or(*frame, "loaderId", loader_id);
      continue;
    }
    return {};
  }
}

bool Tab::connection_lost() const {
  connection_->poll();
  if (connection_->is_closed()) return true;
  const auto detached_at = connection_->detached_at(session_id_);
  return detached_at && connection_->closes_by(*detached_at + kBrowserClosingGrace);
}

bool Tab::closed() const {
  connection_->poll();
  return connection_->is_closed() || connection_->is_detached(session_id_);
}

bool Tab::crashed() const {
  connection_->poll();
  return connection_->is_crashed(session_id_);
}

Tab::MoveMark Tab::mark_moves() const { return connection_->last_event_sequence(); }

Result<std::vector<std::string>> Tab::addresses_since(MoveMark mark) const {
  // Its reply comes after every event the browser sent before it.
  auto shown = url();
  if (!shown) return std::unexpected(shown.error());
  auto events = connection_->events_after(mark, session_id_);
  if (!events) return std::unexpected(events.error());
  std::vector<std::string> addresses;
  for (const Event& event : *events) {
    const json* frame = reply::member(event.params, "frame");
    if (event.method == "Page.frameNavigated" && frame && reply::member(*frame, "parentId") == nullptr) {
      addresses.push_back(reply::text_or(*frame, "url", "") + reply::text_or(*frame, "urlFragment", ""));
    } else if (event.method == "Page.navigatedWithinDocument" &&
               reply::text(event.params, "frameId") == main_frame_id_) {
      addresses.push_back(reply::text_or(event.params, "url", ""));
    }
  }
  addresses.push_back(std::move(*shown));
  return addresses;
}

Result<void> Tab::watch_requests() {
  auto enabled = connection_->call("Network.enable", json::object(), session_id_, deadline_after(kCommandTimeoutMs));
  if (!enabled) return std::unexpected(enabled.error());
  return {};
}

void Tab::stop_watching_requests() {
  // A tab or browser that has gone sends no more of them anyway, and a crashed page would never answer.
  if (closed() || crashed()) return;
  (void)connection_->call("Network.disable", json::object(), session_id_, deadline_after(kCommandTimeoutMs));
}

Result<int> Tab::wait_for_answer(const RequestFilter& wanted, int timeout_ms) const {
  const Deadline deadline = deadline_after(timeout_ms);
  std::optional<std::string> request_id;
  std::string method;
  const auto is_ours = [&](const Event& e) {
    if (e.session_id.empty())
      return e.method == "Target.detachedFromTarget" && reply::text(e.params, "sessionId") == session_id_;
    if (e.session_id != session_id_) return false;
    return e.method.starts_with("Network.") || e.method == "Inspector.targetCrashed" ||
           is_main_frame_navigation(e, main_frame_id_);
  };
  const auto gone = [&] {
    return std::unexpected(std::string(connection_lost() ? "the browser was lost before the answer came"
                                                         : "the tab was closed before the answer came"));
  };
  while (true) {
    auto event = connection_->wait_for_event(is_ours, std::min(deadline, Clock::now() + kAnswerPollInterval));
    if (!event) {
      if (closed()) return gone();
      if (Clock::now() < deadline) continue;
      return std::unexpected((request_id ? "no answer came within " : "no such request was sent within ") +
                             std::to_string(timeout_ms) + " ms");
    }
    if (event->method == "Target.detachedFromTarget") return gone();
    if (event->method == "Inspector.targetCrashed")
      return std::unexpected(std::string("the tab crashed before the answer came"));
    // A new document cancels what the one before it still awaited.
    if (event->method == "Page.frameNavigated") {
      if (!request_id) continue;
      return std::unexpected(std::string("the page was left before the answer came"));
    }
    const auto id = reply::text(event->params, "requestId");
    const json* request = reply::member(event->params, "request");
    if (event->method == "Network.requestWillBeSent" && request && id && (!request_id || id == request_id)) {
      const std::string url = reply::text_or(*request, "url", "");
      method = reply::text_or(*request, "method", "");
      const bool wanted_address = wanted(url, method);
      if (!request_id) {
        if (wanted_address) request_id = id;
        continue;
      }
      // A redirect hop comes as the same request sent anew: sent anywhere else, it never reaches the wanted address.
      if (wanted_address) continue;
      const json* hop = reply::member(event->params, "redirectResponse");
      const auto status = hop ? reply::number(*hop, "status") : std::nullopt;
      return std::unexpected("the request was sent on to " + url + " (HTTP " +
                             (status ? std::to_string(static_cast<int>(*status)) : std::string("?")) +
                             ") and never reached its own address");
    }
    if (!request_id || id != request_id) continue;
    if (event->method == "Network.loadingFailed")
      return std::unexpected("the request failed: " + reply::text_or(event->params, "errorText", "unknown error"));
    if (event->method == "Network.responseReceived") {
      const json* response = reply::member(event->params, "response");
      const std::string url = response ? reply::text_or(*response, "url", "") : "";
      if (!wanted(url, method)) return std::unexpected("the answer came from " + url + ", not from the address asked");
      if (auto status = response ? reply::number(*response, "status") : std::nullopt) return static_cast<int>(*status);
    }
  }
}

Result<std::string> Tab::url() const {
  // The browser session outlives the tab, so the browser would only say it knows no such target.
  if (connection_->is_detached(session_id_)) return std::unexpected(std::string(kTabClosedText));
  auto info =
      connection_->call("Target.getTargetInfo", {{"targetId", target_id_}}, "", deadline_after(kCommandTimeoutMs));
  if (!info) return std::unexpected(info.error());
  const json* target = reply::member(*info, "targetInfo");
  return target ? reply::text_or(*target, "url", "") : std::string();
}

Result<std::optional<Element>> Tab::query_selector(const std::string& css) const {
  return Element::from_result(
      connection_, session_id_,
      remote::evaluate(*connection_, session_id_, "document.querySelector(" + remote::js_string(css) + ")", false,
                       deadline_after(kCommandTimeoutMs)));
}

Result<std::vector<Element>> Tab::query_selector_all(const std::string& css) const {
  const Deadline deadline = deadline_after(kCommandTimeoutMs);
  return Element::from_array(
      connection_, session_id_,
      remote::evaluate(*connection_, session_id_,
                       "Array.from(document.querySelectorAll(" + remote::js_string(css) + "))", false, deadline),
      deadline);
}

Result<Element> Tab::wait_for_selector(const std::string& css, int timeout_ms) const {
  const Deadline deadline = deadline_after(timeout_ms);
  // A selector the page cannot parse throws a DOMException; it is thrown on as a SyntaxError so that its
  // failure is told apart by its class.
  const std::string probe = "(() => { let e; try { e = document.querySelector(" + remote::js_string(css) +
                            "); } catch (error) { throw error.name === 'SyntaxError' ? new SyntaxError(error.message)"
                            " : error; } return e && (" +
                            std::string(remote::kIsVisible) + ")(e) ? e : null; })()";
  while (true) {
    // Each probe may take the rest of the time, but never more.
    auto found = remote::run_script(*connection_, session_id_, probe, false, deadline);
    if (found) {
      if (auto id = remote::object_id_of(*found)) return Element(connection_, session_id_, *id);
    } else if (closed() || crashed() || found.error().kind == remote::ScriptFailure::Kind::syntax_error) {
      return std::unexpected(found.error().text);
    }
    // Other failures (the document being replaced) pass with the next probe.
    if (Clock::now() + kSelectorPollInterval >= deadline) {
      return std::unexpected("waiting for selector \"" + css + "\" to be visible timed out after " +
                             std::to_string(timeout_ms) + " ms");
    }
    std::this_thread::sleep_for(kSelectorPollInterval);
  }
}

Result<json> Tab::evaluate(const std::string& script) const {
  auto value = remote::evaluate(*connection_, session_id_, script, true, deadline_after(kCommandTimeoutMs));
  if (!value) return std::unexpected(value.error());
  const json* result = reply::member(*value, "value");
  return result ? *result : json(nullptr);
}

}  // namespace cdp

#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// Our Chrome DevTools Protocol client: one WebSocket per browser, tabs attached
// as flat sessions, elements as remote object handles bound to their tab. Every
// operation answers with a value or an error text; nothing throws out of here.
// Not thread-safe: the worker drives it from its one thread.
namespace cdp {

using json = nlohmann::json;

template <class T>
using Result = std::expected<T, std::string>;

// Bounds of the waits that take no time-out of their own.
inline constexpr int kConnectTimeoutMs = 30000;
inline constexpr int kCommandTimeoutMs = 30000;
inline constexpr int kClickTimeoutMs = 30000;

class Connection;

struct Context {
  std::string id;  // the browser's browserContextId
};

struct TabInfo {
  std::string target_id;
  std::string url;
};

class Element {
 public:
  // First match below this element in document order, or none.
  Result<std::optional<Element>> query_selector(const std::string& css) const;
  Result<std::vector<Element>> query_selector_all(const std::string& css) const;
  // None when the attribute is missing.
  Result<std::optional<std::string>> get_attribute(const std::string& name) const;
  // The rendered text (innerText).
  Result<std::string> inner_text() const;
  // Scrolls it into view, waits until it is visible, stable and not covered, then
  // moves, presses and releases the left mouse button at the centre of its box.
  Result<void> click(int timeout_ms = kClickTimeoutMs) const;

 private:
  friend class Tab;
  using Deadline = std::chrono::steady_clock::time_point;
  // The element a script gave back, or none for null.
  static Result<std::optional<Element>> from_result(const std::shared_ptr<Connection>& connection,
                                                    const std::string& session_id, const Result<json>& found);
  // The elements of an array a script gave back; the array's own handle is released.
  static Result<std::vector<Element>> from_array(const std::shared_ptr<Connection>& connection,
                                                 const std::string& session_id, const Result<json>& array,
                                                 Deadline deadline);
  // Moves the pointer there, and presses and releases only while it still hits the element.
  Result<bool> press_at(double x, double y, Deadline deadline) const;
  Element(std::shared_ptr<Connection> connection, std::string session_id, std::string object_id);
  std::shared_ptr<Connection> connection_;
  std::string session_id_;
  std::string object_id_;
};

class Tab {
 public:
  // Returns at the main frame's load event; an error on time-out or network failure.
  Result<void> navigate(const std::string& url, int timeout_ms);
  Result<std::string> url() const;
  Result<std::optional<Element>> query_selector(const std::string& css) const;
  Result<std::vector<Element>> query_selector_all(const std::string& css) const;
  // The first match once it is visible; an error when it is not visible in time.
  Result<Element> wait_for_selector(const std::string& css, int timeout_ms) const;
  // Runs the script in the page (promises are awaited); the value as JSON, null for undefined.
  Result<json> evaluate(const std::string& script) const;

  // A point in the tab's history from which addresses_since() tells where it went.
  using MoveMark = std::uint64_t;
  MoveMark mark_moves() const;
  // Every address the main frame went to since the mark (new documents and moves within one, oldest first),
  // then the one it shows now. An error when that can no longer be told; a navigate() since the mark forgets
  // what came before it.
  Result<std::vector<std::string>> addresses_since(MoveMark mark) const;

  // The page's requests from now on are told by wait_for_answer(), until stop_watching_requests().
  Result<void> watch_requests();
  void stop_watching_requests();
  using RequestFilter = std::function<bool(const std::string& url, const std::string& method)>;
  // The HTTP status that the site answered to the first request since watch_requests() that `wanted` takes. An
  // error when that cannot be told: the request failed, the tab or the browser went before the answer, or none
  // came in time, or the page was left for another document before it came, or the request was redirected to an
  // address that `wanted` does not take (a redirect that it takes is followed to its answer). An answer that came
  // before the tab or the browser went is told all the same. The tab's network events and main-frame navigations
  // meanwhile are taken, so that addresses_since() cannot tell a move across the wait.
  Result<int> wait_for_answer(const RequestFilter& wanted, int timeout_ms) const;

  const std::string& target_id() const { return target_id_; }
  // True once the DevTools connection has closed: the browser is gone for this run. A tab detached just before
  // is given a few seconds for the connection to follow, as it does when the browser itself closes.
  bool connection_lost() const;
  // True once the tab was closed, or the connection lost.
  bool closed() const;
  // True once the tab's page crashed, until a new document loads in it.
  bool crashed() const;

 private:
  friend class Browser;
  Tab(std::shared_ptr<Connection> connection, std::string target_id, std::string session_id, std::string main_frame_id);
  std::shared_ptr<Connection> connection_;
  std::string target_id_;
  std::string session_id_;
  std::string main_frame_id_;
};

class Browser {
 public:
  // The default context first, then the others the browser reports.
  Result<std::vector<Context>> contexts() const;
  // The context's page targets, each with its current address.
  Result<std::vector<TabInfo>> tabs(const Context& context) const;
  // A new tab showing about:blank.
  Result<TabInfo> open_tab(const Context& context) const;
  // A tab whose page had crashed is brought back first, loading its address again as a reload does.
  Result<Tab> attach(const TabInfo& tab) const;
  // Drops the connection; the browser, its contexts and tabs stay as they are.
  // Tabs and elements of this browser answer with an error afterwards.
  void close();

 private:
  friend Result<Browser> connect(const std::string& endpoint);
  explicit Browser(std::shared_ptr<Connection> connection);
  std::shared_ptr<Connection> connection_;
};

// endpoint: the HTTP address of the debugging endpoint, e.g. "http://127.0.0.1:9222", or a ws:// address on its
// host and port: without a path it reaches the browser there, with a debugger URL's path only the browser of that
// id (an error naming no browser there otherwise).
Result<Browser> connect(const std::string& endpoint);

// The browser behind an endpoint, the same through every address that reaches it.
struct BrowserIdentity {
  std::string id;            // as the browser reports it: the last segment of its webSocketDebuggerUrl
  std::string debugger_url;  // an endpoint for connect() that this browser answers and no other
};

// Asks the endpoint's /json/version, as connect() does; never takes the id from the endpoint's text.
Result<BrowserIdentity> identify(const std::string& endpoint);

}  // namespace cdp

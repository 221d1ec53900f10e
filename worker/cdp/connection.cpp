/*
 * Implements one DevTools WebSocket connection on a single-threaded asio io_context that runs only
 * while a caller waits in it. Opening parses the endpoint, resolves it, asks /json/version over
 * plain HTTP for the browser's WebSocket path, then connects, handshakes and starts a read loop.
 * Each incoming message goes through dispatch. Replies are kept by id only while a call awaits
 * them. Events get a sequence number and join a bounded queue, while detach, crash and main-frame
 * navigation events update per-session state that call, wait_for_event and events_after consult.
 * Once closed_reason is set, every later call fails with its text.
 */
#include "cdp/connection.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "cdp/json_text.h"
#include "cdp/reply.h"

namespace cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// When the queue is full, its oldest event is dropped and recorded in forgotten_through, so
// events_after can tell of the gap.
constexpr std::size_t kMaxQueuedEvents = 4096;
// The browser's answer to a command for a session it no longer has: the tab was closed.
constexpr std::string_view kSessionNotFound = "Session with given id not found";
// Upper bound on one incoming WebSocket message, applied with read_message_max before the
// handshake.
constexpr std::size_t kMaxMessageBytes = 256u << 20;
// Upper bound on the /json/version response body.
constexpr std::size_t kMaxVersionBodyBytes = 1u << 20;
// The polite close waits at most this long before the socket is simply shut.
constexpr auto kCloseHandshakeTime = std::chrono::seconds(1);
// A write cut short tears the stream for every later call, so a caller's nearly spent
// deadline never bounds it; only a browser that stops reading does.
constexpr auto kMinWriteTime = std::chrono::seconds(1);

// An endpoint as parse_endpoint splits it, used both for the HTTP version query and for the
// WebSocket connect.
struct HttpEndpoint {
  std::string host;  // for the resolver: no brackets around IPv6
  std::string port;
  std::string host_header;  // host[:port] as written
  std::string base_path;    // where /json/version is asked, without a trailing "/"
  std::string given;        // the endpoint as it was given
  // A ws:// address whose path names a browser: its id, which the browser answering there must have.
  std::optional<std::string> named_browser;
};

constexpr std::string_view kBrowserPathPrefix = "/devtools/browser/";

// The text after the last '/': "/devtools/browser/abc" gives "abc". With no '/', rfind gives npos,
// and npos + 1 wraps to 0, so the whole text is returned.
std::string browser_id_of(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

std::string names_no_browser_text(const HttpEndpoint& endpoint) {
  return endpoint.given + " names no browser at http://" + endpoint.host_header;
}

// A ws:// address reaches the browser at its host and port: with no path, whichever answers there; with the path
// of a browser's debugger address (a trailing "/", query or fragment aside), only that one. Any other path names
// no browser. /json/version is asked at the root either way.
std::expected<void, std::string> take_debugger_path(HttpEndpoint& endpoint, std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  while (path.ends_with('/')) path.remove_suffix(1);
  // No path means no particular browser: whichever answers at host and port is taken.
  if (path.empty()) return {};
  // "/devtools/browser/abc/" trimmed to "/devtools/browser/abc" names "abc".
  // "/devtools/browser/a/b" and "/json" name no browser and fail.
  const std::string_view id =
      path.starts_with(kBrowserPathPrefix) ? path.substr(kBrowserPathPrefix.size()) : std::string_view();
  if (id.empty() || id.find('/') != std::string_view::npos) return std::unexpected(names_no_browser_text(endpoint));
  endpoint.named_browser = std::string(id);
  return {};
}

Result<HttpEndpoint> parse_endpoint(const std::string& endpoint) {
  constexpr std::string_view kScheme = "http://";
  constexpr std::string_view kDebuggerScheme = "ws://";
  const bool debugger_url = endpoint.starts_with(kDebuggerScheme);
  if (!endpoint.starts_with(kScheme) && !debugger_url) {
    return std::unexpected("invalid browser endpoint \"" + endpoint + "\": expected http://host:port");
  }
  std::string rest = endpoint.substr(debugger_url ? kDebuggerScheme.size() : kScheme.size());
  std::size_t path_start = rest.find_first_of(debugger_url ? "/?#" : "/");
  HttpEndpoint parsed;
  parsed.given = endpoint;
  parsed.host_header = rest.substr(0, path_start);
  const std::string path = path_start == std::string::npos ? "" : rest.substr(path_start);
  if (!debugger_url) parsed.base_path = path;
  while (parsed.base_path.ends_with('/')) parsed.base_path.pop_back();

  const std::string& authority = parsed.host_header;
  std::size_t port_colon = std::string::npos;
  // A bracketed IPv6 literal: "[::1]:9222" gives host "::1" and port "9222". A port counts only
  // when ':' follows ']' directly.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::unexpected("invalid browser endpoint \"" + endpoint + "\"");
    parsed.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_colon = close + 1;
  } else {
    // Elsewhere the last ':' splits host from port. With none, rfind gives npos, so the whole
    // authority is the host and the port defaults to "80".
    port_colon = authority.rfind(':');
    parsed.host = authority.substr(0, port_colon);
  }
  parsed.port = port_colon == std::string::npos ? "80" : authority.substr(port_colon + 1);
  if (parsed.host.empty() || parsed.port.empty()) {
    return std::unexpected("invalid browser endpoint \"" + endpoint + "\": expected http://host:port");
  }
  if (debugger_url) {
    if (auto taken = take_debugger_path(parsed, path); !taken) return std::unexpected(taken.error());
  }
  return parsed;
}

// The path of ws://host:port/devtools/browser/<id>; the host is the one we already reach.
std::optional<std::string> websocket_path(const std::string& url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::size_t path_start = url.find('/', kScheme.size());
  if (path_start == std::string::npos) return std::nullopt;
  return url.substr(path_start);
}

// The commands that the browser answers for a tab whose page has crashed.
bool answered_without_page(std::string_view method) {
  return method == "Page.navigate" || method == "Inspector.enable";
}

// Ordinary closes from either side share one text; any other error keeps its own message.
std::string lost_connection_text(const beast::error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe) {
    return "the browser closed the connection";
  }
  return "connection to the browser lost: " + ec.message();
}

}  // namespace

// A negative time-out is taken as 0, which gives a deadline of now.
Deadline deadline_after(int timeout_ms) { return Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0)); }

struct Connection::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  // Set once the connection counts as closed. fail and close keep the first reason given.
  std::optional<std::string> closed_reason;
  // Command ids start at 1 and grow by one per call.
  std::int64_t next_id = 1;
  // Ids whose caller is still waiting; dispatch drops replies to any other id.
  std::unordered_set<std::int64_t> awaited;
  std::unordered_map<std::int64_t, json> replies;
  std::deque<Event> events;
  // Counter for event sequence numbers: the first event gets 1, so 0 marks the time before any
  // event.
  std::uint64_t last_sequence = 0;
  // Per session, the newest sequence number among its events dropped, discarded or taken.
  std::unordered_map<std::string, std::uint64_t> forgotten_through;
  // When each session was first seen detached; try_emplace keeps the earliest time.
  std::unordered_map<std::string, Clock::time_point> detached_sessions;
  std::unordered_set<std::string> crashed_sessions;

  // The reason is set first, so a read handler that runs during the drain does not start another
  // read.
  ~Impl() {
    if (!closed_reason) closed_reason = "the connection to the browser was closed";
    close_socket();
    drain();
  }

  // Runs handlers until `done` holds or the deadline passes; true when done.
  bool run_until(const std::function<bool()>& done, Deadline deadline) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      // The io_context stops once it runs out of work and must be restarted before it runs again.
      if (io.stopped()) io.restart();
      // With no work left at all, nothing more can change, so the current state of done() is the
      // answer instead of spinning until the deadline.
      if (io.run_one_until(deadline) == 0 && io.stopped()) return done();
    }
    return true;
  }

  // Lets cancelled operations finish, so that none outlives what it refers to.
  void drain() {
    // Runs every handler still pending, with its error, until no work is left.
    io.restart();
    io.run();
  }

  void close_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // Starts an operation whose handler takes an error code first, and waits for it.
  // At the deadline `cancel` ends the operation, which is then let finish.
  template <class Start, class Cancel>
  beast::error_code await(Start start, Cancel cancel, Deadline deadline) {
    bool finished = false;
    beast::error_code result;
    // The handler writes to locals of this frame, which is why the wait below lets a cancelled
    // operation finish before returning.
    start([&finished, &result](beast::error_code ec, auto&&...) {
      result = ec;
      finished = true;
    });
    if (run_until([&] { return finished; }, deadline)) return result;
    cancel();
    io.restart();
    // After cancel, handlers run until this one has run, or until none is left.
    while (!finished && io.run_one() > 0) {
    }
    // A cancelled operation is reported as timed_out, whatever error it ended with.
    return asio::error::timed_out;
  }

  void forget(const Event& event) {
    // Keeps the highest sequence per session; events_after compares a mark against it.
    std::uint64_t& newest = forgotten_through[event.session_id];
    newest = std::max(newest, event.sequence);
  }

  void fail(std::string reason) {
    if (closed_reason) return;
    closed_reason = std::move(reason);
    // Closing the socket ends the pending read, whose handler then sees closed_reason and does not
    // start another.
    close_socket();
  }

  // Only meaningful once closed_reason is set.
  std::string closed_text() const { return "browser connection closed: " + *closed_reason; }

  void start_read() {
    // The handler holds this; the destructor closes the socket and drains, so no handler runs
    // after Impl is gone.
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) { on_read(ec); });
  }

  void on_read(const beast::error_code& ec) {
    if (ec) {
      fail(lost_connection_text(ec));
      return;
    }
    // One whole message per read; the buffer is emptied before the next read.
    dispatch(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    if (!closed_reason) start_read();
  }

  void dispatch(const std::string& text) {
    // Parsing without exceptions: malformed text yields a discarded value.
    json message = json::parse(text, nullptr, false);
    // A second try on the text as with_unpaired_surrogates_replaced returns it.
    if (message.is_discarded()) message = json::parse(with_unpaired_surrogates_replaced(text), nullptr, false);
    if (!message.is_object()) return;
    // Messages with an id are replies to commands; everything else is an event.
    if (message.contains("id")) {
      const json& id = message["id"];
      if (!id.is_number_integer()) return;
      // A reply that comes after its caller gave up is dropped here.
      if (awaited.contains(id.get<std::int64_t>())) replies[id.get<std::int64_t>()] = std::move(message);
      return;
    }
    if (!message.contains("method") || !message["method"].is_string()) return;
    Event event;
    event.method = message["method"].get<std::string>();
    if (message.contains("sessionId") && message["sessionId"].is_string()) {
      event.session_id = message["sessionId"].get<std::string>();
    }
    if (message.contains("params")) event.params = std::move(message["params"]);
    // A browser-level detach names its session in params, not in sessionId.
    if (event.session_id.empty() && event.method == "Target.detachedFromTarget") {
      if (auto detached = reply::text(event.params, "sessionId"))
        detached_sessions.try_emplace(*detached, Clock::now());
    }
    // Crash state is updated before the event is queued, so it is current even if this event is
    // dropped later.
    note_renderer(event);
    event.sequence = ++last_sequence;
    // On the 4097th queued event the first is dropped and forgotten.
    if (events.size() >= kMaxQueuedEvents) {
      forget(events.front());
      events.pop_front();
    }
    events.push_back(std::move(event));
  }

  // A crashed page answers nothing more; a new document in its tab comes with a live renderer.
  void note_renderer(const Event& event) {
    if (event.session_id.empty()) return;
    if (event.method == "Inspector.targetCrashed") crashed_sessions.insert(event.session_id);
    if (event.method == "Inspector.targetReloadedAfterCrash") crashed_sessions.erase(event.session_id);
    const json* frame = reply::member(event.params, "frame");
    // A main-frame navigation (no parentId) brings a new document, and so a live renderer again.
    if (event.method == "Page.frameNavigated" && frame != nullptr && reply::member(*frame, "parentId") == nullptr)
      crashed_sessions.erase(event.session_id);
  }

  Result<void> write(const std::string& text, Deadline deadline) {
    // A timed-out write closes the whole connection through fail, because a partly sent message
    // would corrupt the stream.
    beast::error_code ec = await([&](auto handler) { ws.async_write(asio::buffer(text), std::move(handler)); },
                                 [this] { fail("timed out sending to the browser"); }, deadline);
    // Checked first: a time-out, or a read that failed meanwhile, has already closed the
    // connection.
    if (closed_reason) return std::unexpected(closed_text());
    if (ec) {
      fail(lost_connection_text(ec));
      return std::unexpected(closed_text());
    }
    return {};
  }

  // The version query uses its own plain HTTP stream, closed by cancel once it is done.
  Result<std::string> fetch_version(const HttpEndpoint& endpoint, const tcp::resolver::results_type& addresses,
                                    Deadline deadline) {
    beast::tcp_stream stream(io);
    auto cancel = [&stream] {
      beast::error_code ignored;
      stream.socket().close(ignored);
    };
    const std::string where = "http://" + endpoint.host_header;
    beast::error_code ec = await(
        [&](auto handler) {
          // Adapts connect's two-argument handler to await's error-code handler.
          stream.async_connect(addresses, [handler](beast::error_code e, const tcp::endpoint&) mutable { handler(e); });
        },
        cancel, deadline);
    if (ec) return std::unexpected("cannot reach the browser at " + where + ": " + ec.message());

    // GET over HTTP/1.1, with "Connection: close", so the answer ends with the stream.
    http::request<http::empty_body> request{http::verb::get, endpoint.base_path + "/json/version", 11};
    request.set(http::field::host, endpoint.host_header);
    request.set(http::field::connection, "close");
    ec = await([&](auto handler) { http::async_write(stream, request, std::move(handler)); }, cancel, deadline);
    if (ec) return std::unexpected("cannot reach the browser at " + where + ": " + ec.message());

    beast::flat_buffer read_buffer;
    http::response_parser<http::string_body> parser;
    // A larger body fails the read instead of growing the buffer.
    parser.body_limit(kMaxVersionBodyBytes);
    ec = await([&](auto handler) { http::async_read(stream, read_buffer, parser, std::move(handler)); }, cancel,
               deadline);
    // The stream is closed whether or not the read succeeded.
    cancel();
    if (ec == asio::error::timed_out) return std::unexpected("the browser at " + where + " did not answer in time");
    if (ec) return std::unexpected(where + " is not a DevTools endpoint: " + ec.message());
    const auto& response = parser.get();
    if (response.result() != http::status::ok) {
      return std::unexpected(where + " is not a DevTools endpoint: /json/version answered HTTP " +
                             std::to_string(response.result_int()));
    }
    json version = json::parse(response.body(), nullptr, false);
    if (!version.is_object() || !version.contains("webSocketDebuggerUrl") ||
        !version["webSocketDebuggerUrl"].is_string()) {
      return std::unexpected(where + " is not a DevTools endpoint: no webSocketDebuggerUrl in /json/version");
    }
    // Only the path of the reported URL is used.
    auto path = websocket_path(version["webSocketDebuggerUrl"].get<std::string>());
    if (!path) return std::unexpected(where + " is not a DevTools endpoint: unusable webSocketDebuggerUrl");
    return *path;
  }

  // The path of the browser's own WebSocket as /json/version tells it; for an address that names a browser, only
  // when the browser there is that one.
  Result<std::string> browser_path(const HttpEndpoint& endpoint, const tcp::resolver::results_type& addresses,
                                   Deadline deadline) {
    auto path = fetch_version(endpoint, addresses, deadline);
    if (!path) return path;
    if (endpoint.named_browser && browser_id_of(*path) != *endpoint.named_browser) {
      return std::unexpected(names_no_browser_text(endpoint));
    }
    return path;
  }

  Result<tcp::resolver::results_type> resolve(const HttpEndpoint& endpoint, Deadline deadline) {
    tcp::resolver resolver(io);
    tcp::resolver::results_type addresses;
    beast::error_code ec = await(
        [&](auto handler) {
          resolver.async_resolve(endpoint.host, endpoint.port,
                                 [handler, &addresses](beast::error_code e, tcp::resolver::results_type r) mutable {
                                   // The results are stored before the handler marks the wait
                                   // finished.
                                   addresses = std::move(r);
                                   handler(e);
                                 });
        },
        [&resolver] { resolver.cancel(); }, deadline);
    if (ec) {
      return std::unexpected("cannot resolve the browser endpoint http://" + endpoint.host_header + ": " +
                             ec.message());
    }
    return addresses;
  }

  // The order is resolve, version query, TCP connect, then handshake; each step shares the one
  // deadline.
  Result<void> open(const HttpEndpoint& endpoint, Deadline deadline) {
    const std::string where = "http://" + endpoint.host_header;
    auto resolved = resolve(endpoint, deadline);
    if (!resolved) return std::unexpected(resolved.error());
    const tcp::resolver::results_type& addresses = *resolved;

    auto path = browser_path(endpoint, addresses, deadline);
    if (!path) return std::unexpected(path.error());

    // A time-out during connect or handshake shuts the WebSocket's own socket.
    auto cancel = [this] { close_socket(); };
    beast::error_code ec = await(
        [&](auto handler) {
          beast::get_lowest_layer(ws).async_connect(
              addresses, [handler](beast::error_code e, const tcp::endpoint&) mutable { handler(e); });
        },
        cancel, deadline);
    if (ec) return std::unexpected("cannot reach the browser at " + where + ": " + ec.message());
    ws.read_message_max(kMaxMessageBytes);
    // The handshake sends the host as written and the path that /json/version reported.
    ec = await([&](auto handler) { ws.async_handshake(endpoint.host_header, *path, std::move(handler)); }, cancel,
               deadline);
    if (ec) return std::unexpected("WebSocket handshake with the browser at " + where + " failed: " + ec.message());
    // CDP messages are JSON, sent as text frames.
    ws.text(true);
    // From here, messages are dispatched whenever some wait runs the io_context.
    start_read();
    return {};
  }

  void close() {
    // Idempotent: a connection already closed, for any reason, is left alone.
    if (closed_reason) return;
    closed_reason = "the connection to the browser was closed";
    // A polite close frame first; the pending read ends with it.
    await([&](auto handler) { ws.async_close(websocket::close_code::normal, std::move(handler)); },
          [this] { close_socket(); }, Clock::now() + kCloseHandshakeTime);
    // The socket is shut even after a clean close, then pending handlers are drained.
    close_socket();
    drain();
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

Result<std::shared_ptr<Connection>> Connection::open(const std::string& endpoint, Deadline deadline) {
  auto parsed = parse_endpoint(endpoint);
  if (!parsed) return std::unexpected(parsed.error());
  auto impl = std::make_unique<Impl>();
  // On failure impl is destroyed here, and its destructor closes the socket and drains.
  if (auto opened = impl->open(*parsed, deadline); !opened) return std::unexpected(opened.error());
  // Shared, because Browser, Tab and Element each hold this connection.
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

Result<BrowserIdentity> identify(const std::string& endpoint) {
  auto parsed = parse_endpoint(endpoint);
  if (!parsed) return std::unexpected(parsed.error());
  const Deadline deadline = deadline_after(kConnectTimeoutMs);
  // An Impl is used here only for its io_context: no WebSocket is opened.
  Connection::Impl impl;
  auto addresses = impl.resolve(*parsed, deadline);
  if (!addresses) return std::unexpected(addresses.error());
  auto path = impl.browser_path(*parsed, *addresses, deadline);
  if (!path) return std::unexpected(path.error());
  // This URL passes take_debugger_path's check, so connect() through it reaches only this browser.
  return BrowserIdentity{browser_id_of(*path), "ws://" + parsed->host_header + *path};
}

Result<json> Connection::call(const std::string& method, const json& params, const std::string& session_id,
                              Deadline deadline) {
  Impl& c = *impl_;
  if (c.closed_reason) return std::unexpected(c.closed_text());
  const auto tab_closed = [&] { return !session_id.empty() && c.detached_sessions.contains(session_id); };
  // A session already known to be detached fails at once, without sending.
  if (tab_closed()) return std::unexpected(method + ": " + std::string(kTabClosedText));
  // A page that crashes under its call never answers it; one crashed before answers only what the browser takes
  // itself, a new document above all. What the browser told while nothing was read came before this call.
  poll();
  const bool crashed_before = c.crashed_sessions.contains(session_id);
  // For a page that had crashed before, only Page.navigate and Inspector.enable are sent; any
  // other command fails at once.
  if (crashed_before && !answered_without_page(method))
    return std::unexpected(method + ": " + std::string(kTabCrashedText));
  // Only a crash new during this call ends the wait; a known earlier crash does not end the wait
  // of those two commands.
  const auto crashed_meanwhile = [&] { return !crashed_before && c.crashed_sessions.contains(session_id); };
  // A deadline already passed sends nothing.
  if (Clock::now() >= deadline) return std::unexpected(method + ": the browser did not answer in time");
  const std::int64_t id = c.next_id++;
  json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  // The replace handler turns invalid UTF-8 into replacement characters instead of throwing.
  const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);

  // Registered before the write, so a reply arriving during the write is kept.
  c.awaited.insert(id);
  // The write gets at least kMinWriteTime: a call with 200 ms left may still spend one second
  // writing.
  auto written = c.write(text, std::max(deadline, Clock::now() + kMinWriteTime));
  // A tab closed under its call never answers it.
  bool answered =
      written &&
      c.run_until(
          [&] { return c.replies.contains(id) || c.closed_reason.has_value() || tab_closed() || crashed_meanwhile(); },
          deadline);
  // Removed on every path, so a late reply is dropped in dispatch.
  c.awaited.erase(id);
  if (!written) return std::unexpected(written.error());
  auto reply = c.replies.find(id);
  if (reply == c.replies.end()) {
    // A closed connection's text comes before a closed or crashed tab's.
    if (c.closed_reason) return std::unexpected(c.closed_text());
    if (tab_closed()) return std::unexpected(method + ": " + std::string(kTabClosedText));
    if (crashed_meanwhile()) return std::unexpected(method + ": " + std::string(kTabCrashedText));
    return std::unexpected(answered ? "no reply to " + method : method + ": the browser did not answer in time");
  }
  json answer = std::move(reply->second);
  c.replies.erase(reply);
  if (answer.contains("error")) {
    const json& error = answer["error"];
    std::string text_of_error = error.is_object() ? reply::text_or(error, "message", "unknown error") : "error";
    // The browser has lost this session, so it is marked detached and later calls on it fail at
    // once.
    if (!session_id.empty() && text_of_error.find(kSessionNotFound) != std::string::npos) {
      c.detached_sessions.try_emplace(session_id, Clock::now());
    }
    return std::unexpected(method + ": " + text_of_error);
  }
  // A reply without a result gives an empty object.
  return answer.contains("result") ? std::move(answer["result"]) : json::object();
}

Result<Event> Connection::wait_for_event(const std::function<bool(const Event&)>& matches, Deadline deadline) {
  Impl& c = *impl_;
  std::optional<Event> found;
  // Takes the first matching queued event, even one that arrived before this call, and removes it;
  // it is recorded as forgotten so events_after sees the gap.
  auto take_match = [&] {
    auto match = std::find_if(c.events.begin(), c.events.end(), matches);
    if (match == c.events.end()) return false;
    found = std::move(*match);
    c.forget(*found);
    c.events.erase(match);
    return true;
  };
  // The queue is checked before any handler runs, and the wait also ends once the connection
  // closes.
  c.run_until([&] { return take_match() || c.closed_reason.has_value(); }, deadline);
  // An event found before the close is returned all the same.
  if (found) return std::move(*found);
  if (c.closed_reason) return std::unexpected(c.closed_text());
  return std::unexpected(std::string("timed out"));
}

void Connection::discard_events(const std::string& session_id) {
  Impl& c = *impl_;
  // Removes every queued event of the session and records each as forgotten.
  std::erase_if(c.events, [&](const Event& event) {
    if (event.session_id != session_id) return false;
    c.forget(event);
    return true;
  });
}

// The mark that events_after takes: only events numbered above it are reported.
std::uint64_t Connection::last_event_sequence() const { return impl_->last_sequence; }

Result<std::vector<Event>> Connection::events_after(std::uint64_t sequence, const std::string& session_id) const {
  const Impl& c = *impl_;
  // Example: with mark 10, an event 12 of this session taken by wait_for_event sets
  // forgotten_through to 12, which is above 10, so the list would be incomplete and an error is
  // returned.
  if (auto forgotten = c.forgotten_through.find(session_id);
      forgotten != c.forgotten_through.end() && forgotten->second > sequence) {
    return std::unexpected(std::string("the tab's events since then were not all kept"));
  }
  std::vector<Event> found;
  for (const Event& event : c.events) {
    // Matching events are copied; the queue keeps them.
    if (event.sequence > sequence && event.session_id == session_id) found.push_back(event);
  }
  return found;
}

bool Connection::is_detached(const std::string& session_id) const {
  return impl_->detached_sessions.contains(session_id);
}

std::optional<Clock::time_point> Connection::detached_at(const std::string& session_id) const {
  // The time the session's detach was first seen, or none.
  const auto found = impl_->detached_sessions.find(session_id);
  if (found == impl_->detached_sessions.end()) return std::nullopt;
  return found->second;
}

bool Connection::is_crashed(const std::string& session_id) const {
  return impl_->crashed_sessions.contains(session_id);
}

bool Connection::is_closed() const { return impl_->closed_reason.has_value(); }

void Connection::poll() {
  Impl& c = *impl_;
  // Does nothing once closed; otherwise runs only the handlers already ready, without waiting.
  if (c.closed_reason) return;
  if (c.io.stopped()) c.io.restart();
  c.io.poll();
}

bool Connection::closes_by(Deadline deadline) {
  Impl& c = *impl_;
  // True when the connection closed before the deadline.
  return c.run_until([&] { return c.closed_reason.has_value(); }, deadline);
}

void Connection::close() { impl_->close(); }

}  // namespace cdp

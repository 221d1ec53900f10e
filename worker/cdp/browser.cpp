#include "cdp/cdp.h"
#include "cdp/connection.h"
#include "cdp/reply.h"

namespace cdp {

Browser::Browser(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

Result<Browser> connect(const std::string& endpoint) {
  auto connection = Connection::open(endpoint, deadline_after(kConnectTimeoutMs));
  if (!connection) return std::unexpected(connection.error());
  return Browser(std::move(*connection));
}

Result<std::vector<Context>> Browser::contexts() const {
  auto listed = connection_->call("Target.getBrowserContexts", json::object(), "", deadline_after(kCommandTimeoutMs));
  if (!listed) return std::unexpected(listed.error());
  std::vector<Context> contexts;
  const auto default_id = reply::text(*listed, "defaultBrowserContextId");
  if (default_id) contexts.push_back({*default_id});
  for (const json& id : reply::array_member(*listed, "browserContextIds")) {
    if (id.is_string() && id.get<std::string>() != default_id) contexts.push_back({id.get<std::string>()});
  }
  return contexts;
}

Result<std::vector<TabInfo>> Browser::tabs(const Context& context) const {
  auto targets = connection_->call("Target.getTargets", json::object(), "", deadline_after(kCommandTimeoutMs));
  if (!targets) return std::unexpected(targets.error());
  std::vector<TabInfo> tabs;
  for (const json& target : reply::array_member(*targets, "targetInfos")) {
    // A prerendered page is not a tab the user has open.
    if (reply::text(target, "type") != "page" || reply::text(target, "subtype") == "prerender") {
      continue;
    }
    if (reply::text(target, "browserContextId") != context.id) continue;
    tabs.push_back({reply::text_or(target, "targetId", ""), reply::text_or(target, "url", "")});
  }
  return tabs;
}

Result<TabInfo> Browser::open_tab(const Context& context) const {
  const std::string blank = "about:blank";
  auto created = connection_->call("Target.createTarget", {{"url", blank}, {"browserContextId", context.id}}, "",
                                   deadline_after(kCommandTimeoutMs));
  if (!created) return std::unexpected(created.error());
  return TabInfo{reply::text_or(*created, "targetId", ""), blank};
}

namespace {

constexpr std::string_view kEmptyPage = "about:blank";

// A crashed page answers no page command until a new document has loaded in it: first an empty one, which needs none
// of the page's own events to be told loaded.
Result<void> revive(Connection& connection, const std::string& session_id, Deadline deadline) {
  auto started = connection.call("Page.navigate", {{"url", kEmptyPage}}, session_id, deadline);
  if (!started) return std::unexpected(started.error());
  const auto back = connection.wait_for_event(
      [&](const Event& e) {
        if (e.session_id.empty())
          return e.method == "Target.detachedFromTarget" && reply::text(e.params, "sessionId") == session_id;
        return e.session_id == session_id && e.method == "Inspector.targetReloadedAfterCrash";
      },
      deadline);
  if (!back) return std::unexpected(back.error());
  if (back->method == "Target.detachedFromTarget") return std::unexpected(std::string(kTabClosedText));
  return {};
}

}  // namespace

Result<Tab> Browser::attach(const TabInfo& tab) const {
  const Deadline deadline = deadline_after(kCommandTimeoutMs);
  auto attached =
      connection_->call("Target.attachToTarget", {{"targetId", tab.target_id}, {"flatten", true}}, "", deadline);
  if (!attached) return std::unexpected(attached.error());
  const std::string session_id = reply::text_or(*attached, "sessionId", "");
  // The browser answers this itself, telling first of a page that has crashed, which ends the wait for the answer.
  auto inspected = connection_->call("Inspector.enable", json::object(), session_id, deadline);
  const bool crashed = connection_->is_crashed(session_id);
  if (!inspected && !crashed) return std::unexpected(inspected.error());
  if (crashed) {
    if (auto revived = revive(*connection_, session_id, deadline); !revived) {
      return std::unexpected("the tab had crashed and could not be brought back: " + revived.error());
    }
  }
  // Navigations end at the lifecycle "load" event of their own loader.
  if (auto enabled = connection_->call("Page.enable", json::object(), session_id, deadline); !enabled) {
    return std::unexpected(enabled.error());
  }
  if (auto lifecycle = connection_->call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, session_id, deadline);
      !lifecycle) {
    return std::unexpected(lifecycle.error());
  }
  // Moves within a document name their frame only by its id.
  auto frames = connection_->call("Page.getFrameTree", json::object(), session_id, deadline);
  if (!frames) return std::unexpected(frames.error());
  const json* tree = reply::member(*frames, "frameTree");
  const json* frame = tree ? reply::member(*tree, "frame") : nullptr;
  Tab attached_tab(connection_, tab.target_id, session_id, frame ? reply::text_or(*frame, "id", "") : std::string());
  // The person left it showing that page; a reload that fails leaves it live all the same, for the run's own
  // navigation.
  if (crashed && !tab.url.empty() && tab.url != kEmptyPage) (void)attached_tab.navigate(tab.url, kCommandTimeoutMs);
  return attached_tab;
}

void Browser::close() { connection_->close(); }

}  // namespace cdp

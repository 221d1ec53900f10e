#include "cdp/cdp.h"
#include "cdp/connection.h"

namespace cdp {

Browser::Browser(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

Result<Browser> connect(const std::string& endpoint) {
  auto connection = Connection::open(endpoint, deadline_after(kConnectTimeoutMs));
  if (!connection) return std::unexpected(connection.error());
  return Browser(std::move(*connection));
}

Result<std::vector<Context>> Browser::contexts() const {
  auto reply = connection_->call("Target.getBrowserContexts", json::object(), "", deadline_after(kCommandTimeoutMs));
  if (!reply) return std::unexpected(reply.error());
  std::vector<Context> contexts;
  std::string default_id;
  if (reply->contains("defaultBrowserContextId") && (*reply)["defaultBrowserContextId"].is_string()) {
    default_id = (*reply)["defaultBrowserContextId"].get<std::string>();
    contexts.push_back({default_id});
  }
  for (const json& id : reply->value("browserContextIds", json::array())) {
    if (id.is_string() && id.get<std::string>() != default_id) contexts.push_back({id.get<std::string>()});
  }
  return contexts;
}

Result<std::vector<TabInfo>> Browser::tabs(const Context& context) const {
  auto reply = connection_->call("Target.getTargets", json::object(), "", deadline_after(kCommandTimeoutMs));
  if (!reply) return std::unexpected(reply.error());
  std::vector<TabInfo> tabs;
  for (const json& target : reply->value("targetInfos", json::array())) {
    // A prerendered page is not a tab the user has open.
    if (target.value("type", std::string()) != "page" || target.value("subtype", std::string()) == "prerender") {
      continue;
    }
    if (target.value("browserContextId", std::string()) != context.id) continue;
    tabs.push_back({target.value("targetId", std::string()), target.value("url", std::string())});
  }
  return tabs;
}

Result<TabInfo> Browser::open_tab(const Context& context) const {
  const std::string blank = "about:blank";
  auto reply = connection_->call("Target.createTarget", {{"url", blank}, {"browserContextId", context.id}}, "",
                                 deadline_after(kCommandTimeoutMs));
  if (!reply) return std::unexpected(reply.error());
  return TabInfo{reply->value("targetId", std::string()), blank};
}

Result<Tab> Browser::attach(const TabInfo& tab) const {
  const Deadline deadline = deadline_after(kCommandTimeoutMs);
  auto attached =
      connection_->call("Target.attachToTarget", {{"targetId", tab.target_id}, {"flatten", true}}, "", deadline);
  if (!attached) return std::unexpected(attached.error());
  const std::string session_id = attached->value("sessionId", std::string());
  // Navigations end at the lifecycle "load" event of their own loader.
  if (auto enabled = connection_->call("Page.enable", json::object(), session_id, deadline); !enabled) {
    return std::unexpected(enabled.error());
  }
  if (auto lifecycle = connection_->call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, session_id, deadline);
      !lifecycle) {
    return std::unexpected(lifecycle.error());
  }
  return Tab(connection_, tab.target_id, session_id);
}

void Browser::close() { connection_->close(); }

}  // namespace cdp

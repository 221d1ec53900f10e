#include <thread>

#include "cdp/cdp.h"
#include "cdp/connection.h"
#include "cdp/remote.h"

namespace cdp {

namespace {

constexpr auto kClickRetryInterval = std::chrono::milliseconds(50);

// Brings the element into view and tells whether a person could click it now. The
// box is measured across one frame (or 100 ms in a throttled background tab) to see
// that it stands still, and the centre must hit the element itself, not a cover.
std::string click_readiness_function() {
  return "async function() {"
         "  if (!this.isConnected) return {state: 'detached'};"
         "  this.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});"
         "  const before = this.getBoundingClientRect();"
         "  await new Promise(done => { requestAnimationFrame(() => done()); setTimeout(done, 100); });"
         "  if (!this.isConnected) return {state: 'detached'};"
         "  const box = this.getBoundingClientRect();"
         "  if (!(" +
         std::string(remote::kIsVisible) +
         ")(this)) return {state: 'not visible'};"
         "  if (box.x !== before.x || box.y !== before.y || box.width !== before.width ||"
         "      box.height !== before.height) return {state: 'not stable'};"
         "  if (this.disabled === true) return {state: 'disabled'};"
         "  const x = box.x + box.width / 2, y = box.y + box.height / 2;"
         "  const hit = document.elementFromPoint(x, y);"
         "  if (!hit || !(hit === this || this.contains(hit))) return {state: 'covered by another element'};"
         "  return {state: 'ready', x, y};"
         "}";
}

}  // namespace

Element::Element(std::shared_ptr<Connection> connection, std::string session_id, std::string object_id)
    : connection_(std::move(connection)), session_id_(std::move(session_id)), object_id_(std::move(object_id)) {}

Result<std::optional<Element>> Element::query_selector(const std::string& css) const {
  auto found = remote::call_on(*connection_, session_id_, object_id_, "function(s) { return this.querySelector(s); }",
                               json::array({css}), false, deadline_after(kCommandTimeoutMs));
  if (!found) return std::unexpected(found.error());
  auto id = remote::object_id_of(*found);
  if (!id) return std::optional<Element>();
  return Element(connection_, session_id_, *id);
}

Result<std::vector<Element>> Element::query_selector_all(const std::string& css) const {
  const Deadline deadline = deadline_after(kCommandTimeoutMs);
  auto array = remote::call_on(*connection_, session_id_, object_id_,
                               "function(s) { return Array.from(this.querySelectorAll(s)); }", json::array({css}),
                               false, deadline);
  if (!array) return std::unexpected(array.error());
  auto array_id = remote::object_id_of(*array);
  if (!array_id) return std::unexpected(std::string("querySelectorAll gave no array"));
  auto ids = remote::take_array(*connection_, session_id_, *array_id, deadline);
  if (!ids) return std::unexpected(ids.error());
  std::vector<Element> elements;
  elements.reserve(ids->size());
  for (auto& id : *ids) elements.push_back(Element(connection_, session_id_, std::move(id)));
  return elements;
}

Result<std::optional<std::string>> Element::get_attribute(const std::string& name) const {
  auto value = remote::call_on(*connection_, session_id_, object_id_, "function(n) { return this.getAttribute(n); }",
                               json::array({name}), true, deadline_after(kCommandTimeoutMs));
  if (!value) return std::unexpected(value.error());
  if (!value->contains("value") || !(*value)["value"].is_string()) return std::optional<std::string>();
  return (*value)["value"].get<std::string>();
}

Result<std::string> Element::inner_text() const {
  auto value = remote::call_on(*connection_, session_id_, object_id_,
                               "function() { return this.innerText ?? this.textContent ?? ''; }", json::array(), true,
                               deadline_after(kCommandTimeoutMs));
  if (!value) return std::unexpected(value.error());
  if (!value->contains("value") || !(*value)["value"].is_string()) return std::string();
  return (*value)["value"].get<std::string>();
}

Result<void> Element::click(int timeout_ms) const {
  const Deadline deadline = deadline_after(timeout_ms);
  const std::string readiness = click_readiness_function();
  std::string last_state;
  while (true) {
    auto probe = remote::call_on(*connection_, session_id_, object_id_, readiness, json::array(), true, deadline);
    if (!probe) return std::unexpected("click failed: " + probe.error());
    const json state = probe->value("value", json::object());
    last_state = state.value("state", std::string("unknown"));
    if (last_state == "detached") return std::unexpected(std::string("click failed: the element left the page"));
    if (last_state == "ready") {
      const double x = state.value("x", 0.0);
      const double y = state.value("y", 0.0);
      for (const json& mouse :
           {json{{"type", "mouseMoved"}, {"x", x}, {"y", y}},
            json{{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}},
            json{{"type", "mouseReleased"},
                 {"x", x},
                 {"y", y},
                 {"button", "left"},
                 {"buttons", 0},
                 {"clickCount", 1}}}) {
        auto sent = connection_->call("Input.dispatchMouseEvent", mouse, session_id_, deadline);
        if (!sent) return std::unexpected("click failed: " + sent.error());
      }
      return {};
    }
    if (Clock::now() + kClickRetryInterval >= deadline) break;
    std::this_thread::sleep_for(kClickRetryInterval);
  }
  return std::unexpected("click timed out after " + std::to_string(timeout_ms) + " ms: the element is " + last_state);
}

}  // namespace cdp

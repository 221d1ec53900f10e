/*
 * Wraps one remote object in a tab's session and acts on it by running JavaScript with the object
 * as `this` through remote::call_on over the shared Connection. Query methods turn what the page
 * returns back into Elements of the same session, and a missing match becomes an empty optional
 * rather than an error. click first polls a readiness script until the element is ready, then
 * moves the pointer to the element's centre, checks the point again, and only then presses and
 * releases. Every step is bounded by a deadline, which is kCommandTimeoutMs from now unless a
 * timeout is given.
 */
#include <thread>

#include "cdp/cdp.h"
#include "cdp/connection.h"
#include "cdp/remote.h"
#include "cdp/reply.h"

namespace cdp {

namespace {

// Pause between readiness probes; click stops retrying once the next pause would reach its
// deadline.
constexpr auto kClickRetryInterval = std::chrono::milliseconds(50);

// Brings the element into view and tells whether a person could click it now: its
// box stands still across two frames (a frame may be 100 ms in a throttled
// background tab) and its centre hits the element itself, not a cover.
std::string click_readiness_function() {
  // Checks run in this order, so the first failing one names the state: detached, not visible, not
  // stable, disabled, covered, ready. Three boxes are compared, taken before, between and after
  // two frames. The ready point is the box centre in viewport coordinates: a box at x 10, y 20,
  // width 100, height 40 gives x 60, y 40.
  return "async function() {"
         "  if (!this.isConnected) return {state: 'detached'};"
         "  this.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});"
         "  const frame = () => new Promise(done => { requestAnimationFrame(() => done()); setTimeout(done, 100); });"
         "  const same = (a, b) => a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;"
         "  const first = this.getBoundingClientRect();"
         "  await frame();"
         "  const second = this.getBoundingClientRect();"
         "  await frame();"
         "  if (!this.isConnected) return {state: 'detached'};"
         "  const box = this.getBoundingClientRect();"
         "  if (!(" +
         std::string(remote::kIsVisible) +
         ")(this)) return {state: 'not visible'};"
         "  if (!same(first, second) || !same(second, box)) return {state: 'not stable'};"
         "  if (this.disabled === true) return {state: 'disabled'};"
         "  const x = box.x + box.width / 2, y = box.y + box.height / 2;"
         "  const hit = document.elementFromPoint(x, y);"
         "  if (!hit || !(hit === this || this.contains(hit))) return {state: 'covered by another element'};"
         "  return {state: 'ready', x, y};"
         "}";
}

// Whether the point still hits the element, checked once the pointer is there.
constexpr const char* kStillUnderPointer =
    "function(x, y) { const hit = document.elementFromPoint(x, y);"
    " return !!hit && (hit === this || this.contains(hit)); }";

// A mouseMoved event carries only its type and the point. Press and release events add the left
// button, a clickCount of 1 and the buttons mask the caller gives.
json mouse_event(const char* type, double x, double y, int buttons) {
  json event = {{"type", type}, {"x", x}, {"y", y}};
  if (std::string_view(type) != "mouseMoved") {
    event["button"] = "left";
    event["buttons"] = buttons;
    event["clickCount"] = 1;
  }
  return event;
}

}  // namespace

Element::Element(std::shared_ptr<Connection> connection, std::string session_id, std::string object_id)
    : connection_(std::move(connection)), session_id_(std::move(session_id)), object_id_(std::move(object_id)) {}

// An error passes through unchanged. A reply without an object id, as when querySelector found
// nothing, becomes an empty optional and not an error.
Result<std::optional<Element>> Element::from_result(const std::shared_ptr<Connection>& connection,
                                                    const std::string& session_id, const Result<json>& found) {
  if (!found) return std::unexpected(found.error());
  auto id = remote::object_id_of(*found);
  if (!id) return std::optional<Element>();
  return Element(connection, session_id, *id);
}

// The matches arrive as one remote array; take_array splits it into one object id per element,
// within the same deadline as the query.
Result<std::vector<Element>> Element::from_array(const std::shared_ptr<Connection>& connection,
                                                 const std::string& session_id, const Result<json>& array,
                                                 Deadline deadline) {
  if (!array) return std::unexpected(array.error());
  auto array_id = remote::object_id_of(*array);
  if (!array_id) return std::unexpected(std::string("querySelectorAll gave no array"));
  auto ids = remote::take_array(*connection, session_id, *array_id, deadline);
  if (!ids) return std::unexpected(ids.error());
  std::vector<Element> elements;
  elements.reserve(ids->size());
  for (auto& id : *ids) elements.push_back(Element(connection, session_id, std::move(id)));
  return elements;
}

Result<std::optional<Element>> Element::query_selector(const std::string& css) const {
  return from_result(
      connection_, session_id_,
      remote::call_on(*connection_, session_id_, object_id_, "function(s) { return this.querySelector(s); }",
                      json::array({css}), false, deadline_after(kCommandTimeoutMs)));
}

// One deadline covers both the query and the splitting of its array, so the whole call stays
// within kCommandTimeoutMs.
Result<std::vector<Element>> Element::query_selector_all(const std::string& css) const {
  const Deadline deadline = deadline_after(kCommandTimeoutMs);
  return from_array(connection_, session_id_,
                    remote::call_on(*connection_, session_id_, object_id_,
                                    "function(s) { return Array.from(this.querySelectorAll(s)); }", json::array({css}),
                                    false, deadline),
                    deadline);
}

Result<std::optional<std::string>> Element::get_attribute(const std::string& name) const {
  auto value = remote::call_on(*connection_, session_id_, object_id_, "function(n) { return this.getAttribute(n); }",
                               json::array({name}), true, deadline_after(kCommandTimeoutMs));
  if (!value) return std::unexpected(value.error());
  return reply::text(*value, "value");
}

// Falls back to textContent, then to an empty string; a reply with no value also gives "".
Result<std::string> Element::inner_text() const {
  auto value = remote::call_on(*connection_, session_id_, object_id_,
                               "function() { return this.innerText ?? this.textContent ?? ''; }", json::array(), true,
                               deadline_after(kCommandTimeoutMs));
  if (!value) return std::unexpected(value.error());
  return reply::text_or(*value, "value", "");
}

Result<void> Element::click(int timeout_ms) const {
  const Deadline deadline = deadline_after(timeout_ms);
  const std::string readiness = click_readiness_function();
  std::string last_state = "not checked yet";
  while (true) {
    auto probe = remote::call_on(*connection_, session_id_, object_id_, readiness, json::array(), true, deadline);
    if (!probe) {
      // A failed probe ends the click with its own error while time remains or once the connection
      // is closed. Only a failure at the deadline falls through to the timeout message that names
      // the last state.
      if (connection_->is_closed() || Clock::now() < deadline) return std::unexpected("click failed: " + probe.error());
      break;
    }
    const json* found = reply::member(*probe, "value");
    // A reply without a value counts as an empty object, so its state reads as "unknown".
    const json state = found ? *found : json::object();
    last_state = reply::text_or(state, "state", "unknown");
    if (last_state == "detached") return std::unexpected(std::string("click failed: the element left the page"));
    if (last_state == "ready") {
      auto pressed =
          press_at(reply::number(state, "x").value_or(0.0), reply::number(state, "y").value_or(0.0), deadline);
      if (!pressed) return std::unexpected("click failed: " + pressed.error());
      // False means something else took the point after the pointer arrived. No press was sent, so
      // probing again is harmless.
      if (*pressed) return {};
      // It moved away between the check and the pointer's arrival: check again.
      last_state = "moving";
    }
    // Stops before a sleep that would run past the deadline.
    if (Clock::now() + kClickRetryInterval >= deadline) break;
    std::this_thread::sleep_for(kClickRetryInterval);
  }
  return std::unexpected("click timed out after " + std::to_string(timeout_ms) + " ms: the element is " + last_state);
}

// Pressing only after the pointer has moved and the point still hits the element keeps the press
// from landing on whatever moved under it.
Result<bool> Element::press_at(double x, double y, Deadline deadline) const {
  auto moved = connection_->call("Input.dispatchMouseEvent", mouse_event("mouseMoved", x, y, 0), session_id_, deadline);
  if (!moved) return std::unexpected(moved.error());
  auto still =
      remote::call_on(*connection_, session_id_, object_id_, kStillUnderPointer, json::array({x, y}), true, deadline);
  if (!still) return std::unexpected(still.error());
  if (!still->value("value", false)) return false;
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    // The buttons mask is 1 while the left button is held and 0 after its release.
    const int buttons = std::string_view(type) == "mousePressed" ? 1 : 0;
    auto sent = connection_->call("Input.dispatchMouseEvent", mouse_event(type, x, y, buttons), session_id_, deadline);
    if (!sent) return std::unexpected(sent.error());
  }
  return true;
}

}  // namespace cdp

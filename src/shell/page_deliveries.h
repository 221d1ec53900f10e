#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace shell {

// What the page is handed, in the order it was sent: each event as one script call, and each
// answer to one of its messages behind the events sent before it. One queue for both, so that an
// answer never overtakes an event: a run's reply would otherwise show before its last lines.
template <typename Answer>
struct PageDeliveries {
  std::deque<std::variant<std::string, Answer>> queue;
  // A delivery is scheduled or under way; whoever adds to an idle queue schedules the next.
  bool scheduled = false;
};

// One script evaluation: the event calls in order, and the answer that follows them, if any.
template <typename Answer>
struct DeliveryStep {
  std::string script;
  std::size_t events = 0;
  std::optional<Answer> answer;
  bool more = false;  // something is left for a later step
};

// Answers true when the caller must schedule a delivery: the queue was idle.
template <typename Answer>
bool add_delivery(PageDeliveries<Answer>& deliveries, std::variant<std::string, Answer> item) {
  deliveries.queue.push_back(std::move(item));
  const bool was_idle = !deliveries.scheduled;
  deliveries.scheduled = true;
  return was_idle;
}

template <typename Answer>
bool answer_is_next(const PageDeliveries<Answer>& deliveries) {
  return !deliveries.queue.empty() && std::holds_alternative<Answer>(deliveries.queue.front());
}

// Takes at most max_events event calls, up to and with the first answer. A step that leaves
// nothing behind and carries no answer, whose end the caller would wait for, marks the queue idle.
template <typename Answer>
DeliveryStep<Answer> take_delivery_step(PageDeliveries<Answer>& deliveries, std::size_t max_events) {
  DeliveryStep<Answer> step;
  auto& queue = deliveries.queue;
  while (!queue.empty() && step.events < max_events) {
    if (auto* answer = std::get_if<Answer>(&queue.front())) {
      step.answer = std::move(*answer);
      queue.pop_front();
      break;
    }
    step.script += std::get<std::string>(queue.front());
    ++step.events;
    queue.pop_front();
  }
  step.more = !queue.empty();
  if (!step.more && !step.answer) deliveries.scheduled = false;
  return step;
}

}  // namespace shell

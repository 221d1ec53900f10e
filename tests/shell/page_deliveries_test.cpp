/*
 * Checks the queue that orders events and answers sent to the page. add_delivery enqueues an item
 * and reports whether a delivery must be scheduled. take_delivery_step pulls the next batch of
 * events with at most one answer, and answer_is_next tells whether an answer heads the queue. The
 * cases pin that an answer goes out only after every event queued before it.
 */
#include "shell/page_deliveries.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

using Deliveries = shell::PageDeliveries<int>;
using Item = std::variant<std::string, int>;

// Each step as its script, then "+N" for the answer N that follows it.
std::vector<std::string> drain(Deliveries& deliveries, std::size_t max_events) {
  std::vector<std::string> steps;
  for (;;) {
    auto step = shell::take_delivery_step(deliveries, max_events);
    // A step with no events and no answer is left out of the record.
    if (step.events > 0 || step.answer)
      steps.push_back(step.script + (step.answer ? "+" + std::to_string(*step.answer) : ""));
    // A step that carried an answer is always followed by another call, even when it reports
    // nothing more, since only a step with neither ends the drain.
    if (!step.more && !step.answer) return steps;
  }
}

TEST(PageDeliveries, AnAnswerFollowsEveryEventSentBeforeItAndPrecedesEveryLaterOne) {
  struct Case {
    const char* name;
    std::vector<Item> sent;
    std::size_t max_events;
    std::vector<std::string> steps;
  };
  // With batches of two, {a,b,c,d,e,1,f} gives ab, cd, then e+1: the answer rides with the step
  // that empties the events ahead of it. When a full batch holds exactly those events, as in
  // {a,b,1,c}, the answer takes a step of its own.
  const std::vector<Case> cases = {
      {"events, an answer, events", {"a", "b", "c", 1, "d", "e"}, 128, {"abc+1", "de"}},
      {"an answer before any event goes alone", {1, "a", "b"}, 128, {"+1", "ab"}},
      {"answers one after another each have a step", {1, 2, "a"}, 128, {"+1", "+2", "a"}},
      {"an answer behind more events than a batch waits for all of them",
       {"a", "b", "c", "d", "e", 1, "f"},
       2,
       {"ab", "cd", "e+1", "f"}},
      {"an answer right after a full batch comes with the next step", {"a", "b", 1, "c"}, 2, {"ab", "+1", "c"}},
      {"events alone, in batches", {"a", "b", "c"}, 2, {"ab", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deliveries deliveries;
    for (const auto& item : c.sent) shell::add_delivery(deliveries, item);
    EXPECT_EQ(drain(deliveries, c.max_events), c.steps);
    // Once drained, nothing is scheduled and the queue is empty.
    EXPECT_FALSE(deliveries.scheduled);
    EXPECT_TRUE(deliveries.queue.empty());
  }
}

TEST(PageDeliveries, OnlyAnAdditionToAnIdleQueueAsksForADelivery) {
  Deliveries deliveries;
  EXPECT_TRUE(shell::add_delivery(deliveries, Item{"a"}));
  // Only the first addition to an idle queue asks for a delivery.
  EXPECT_FALSE(shell::add_delivery(deliveries, Item{1}));
  EXPECT_FALSE(shell::answer_is_next(deliveries));

  auto first = shell::take_delivery_step(deliveries, 128);
  ASSERT_TRUE(first.answer);
  // The answer is still on its way: what comes meanwhile waits for the step after it.
  EXPECT_FALSE(shell::add_delivery(deliveries, Item{2}));
  EXPECT_TRUE(shell::answer_is_next(deliveries));

  auto second = shell::take_delivery_step(deliveries, 128);
  ASSERT_TRUE(second.answer);
  EXPECT_EQ(*second.answer, 2);
  auto last = shell::take_delivery_step(deliveries, 128);
  EXPECT_FALSE(last.answer);
  EXPECT_EQ(last.events, 0u);
  EXPECT_FALSE(deliveries.scheduled);
  // After the empty final step the queue is idle again, so the next addition asks once more.
  EXPECT_TRUE(shell::add_delivery(deliveries, Item{"b"}));
}

}  // namespace

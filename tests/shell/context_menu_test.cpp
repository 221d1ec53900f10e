/*
 * Checks which entries menu_entries_to_drop picks for removal: every non-editing item, and each
 * separator that does not end up between two kept editing items.
 */
#include "shell/context_menu.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

using shell::MenuEntry;
constexpr MenuEntry E = MenuEntry::editing;
constexpr MenuEntry S = MenuEntry::separator;
constexpr MenuEntry O = MenuEntry::other;

TEST(ContextMenu, KeepsTheEditingItemsAndOnlyTheSeparatorsBetweenThem) {
  struct Case {
    const char* name;
    std::vector<MenuEntry> entries;
    std::vector<std::size_t> dropped;
  };
  // Indices come back from last to first. For example, {E, S, O, S, E} drops 3 and then 2, keeping
  // the first separator, which then lies between two editing items.
  const std::vector<Case> cases = {
      {"navigation alone goes whole", {O, O, O, O}, {3, 2, 1, 0}},
      {"a selection's copy after navigation", {O, O, O, O, S, E}, {4, 3, 2, 1, 0}},
      {"a text field's groups stay apart", {E, E, E, E, S, E, S, E}, {}},
      {"a separator left at the end goes", {E, S, O, O}, {3, 2, 1}},
      {"two separators that met go down to one", {E, S, O, S, E}, {3, 2}},
      {"a separator at the top goes", {S, E, E}, {0}},
      {"nothing at all", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::menu_entries_to_drop(c.entries), c.dropped) << c.name;
}

}  // namespace

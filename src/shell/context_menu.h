#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace shell {

// What an item of the engine's context menu does, as far as the window cares.
enum class MenuEntry { editing, separator, other };

// The items to drop, last first, so that each index still holds while those after it go: every
// item that does not edit, and every separator that no longer parts two groups of kept items.
inline std::vector<std::size_t> menu_entries_to_drop(std::span<const MenuEntry> entries) {
  std::vector<bool> kept(entries.size(), false);
  std::optional<std::size_t> separator;  // the first one since the last kept item
  bool any_kept = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] == MenuEntry::editing) {
      kept[i] = true;
      if (separator) kept[*separator] = true;
      separator.reset();
      any_kept = true;
    } else if (entries[i] == MenuEntry::separator && any_kept && !separator) {
      separator = i;
    }
  }
  std::vector<std::size_t> dropped;
  for (std::size_t i = entries.size(); i-- > 0;)
    if (!kept[i]) dropped.push_back(i);
  return dropped;
}

}  // namespace shell

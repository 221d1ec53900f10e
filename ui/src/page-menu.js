// The page's own context menu, one at a time: the items its opener gives, where the pointer was.
// Each item is { id, label (a catalogue key), enabled, run }.
import { reactive } from 'vue';

export const pageMenu = reactive({ open: false, x: 0, y: 0, items: [] });

export function openPageMenu(x, y, items) {
  Object.assign(pageMenu, { open: true, x, y, items });
}

export function closePageMenu() {
  Object.assign(pageMenu, { open: false, items: [] });
}

export const MENU_ATTRIBUTE = 'data-page-menu';
export const isInPageMenu = (element) => !!element?.closest?.(`[${MENU_ATTRIBUTE}]`);

// The menu's corner at the pointer, on the pointer's other side where it would leave the window.
export function menuPlace(pointer, size, view) {
  const left = pointer.x + size.width > view.width ? pointer.x - size.width : pointer.x;
  const top = pointer.y + size.height > view.height ? pointer.y - size.height : pointer.y;
  return { left: Math.max(0, left), top: Math.max(0, top) };
}

// The next enabled item after `from` (-1: none yet) in the direction `step`, round the end; -1 when none is.
export function nextEnabled(items, from, step) {
  const count = items.length;
  const start = from < 0 && step < 0 ? count : from;
  for (let k = 1; k <= count; k += 1) {
    const index = (((start + step * k) % count) + count) % count;
    if (items[index].enabled) return index;
  }
  return -1;
}

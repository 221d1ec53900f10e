// Where each row of a long list starts, for rows of differing heights: appending a row,
// changing one's height and finding the row at a given offset all take O(log n), so a
// list of any length costs the same per new row. A Fenwick tree over the heights.
export function createRowOffsets() {
  let heights = [];
  // tree[k] holds the sum of the heights of rows k - lowBit(k) .. k - 1 (k counts from 1).
  let tree = [0];

  const lowBit = (k) => k & -k;

  // The sum of the heights of the first `count` rows.
  function offsetOf(count) {
    let sum = 0;
    for (let k = Math.min(count, heights.length); k > 0; k -= lowBit(k)) sum += tree[k];
    return sum;
  }

  function reset(count, height) {
    heights = new Array(count).fill(height);
    tree = new Array(count + 1).fill(0);
    for (let k = 1; k <= count; k += 1) {
      tree[k] += height;
      const parent = k + lowBit(k);
      if (parent <= count) tree[parent] += tree[k];
    }
  }

  function append(height) {
    heights.push(height);
    const k = heights.length;
    tree[k] = height + offsetOf(k - 1) - offsetOf(k - lowBit(k));
  }

  function setHeight(index, height) {
    const change = height - heights[index];
    heights[index] = height;
    for (let k = index + 1; k < tree.length; k += lowBit(k)) tree[k] += change;
  }

  // The row that covers the offset: the last one that starts at or before it.
  function indexAt(offset) {
    let index = 0;
    let rest = offset;
    for (let step = 2 ** Math.floor(Math.log2(Math.max(1, heights.length))); step > 0; step >>= 1) {
      const next = index + step;
      if (next <= heights.length && tree[next] <= rest) {
        index = next;
        rest -= tree[next];
      }
    }
    return Math.max(0, Math.min(index, heights.length - 1));
  }

  return {
    count: () => heights.length,
    heightOf: (index) => heights[index],
    total: () => offsetOf(heights.length),
    offsetOf,
    indexAt,
    reset,
    append,
    setHeight,
  };
}

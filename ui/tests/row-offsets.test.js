import { describe, expect, it } from 'vitest';
import { createRowOffsets } from '../src/row-offsets.js';

// The offsets a plain running sum gives, to hold the tree against.
function plainOffsets(heights) {
  const starts = [0];
  for (const height of heights) starts.push(starts.at(-1) + height);
  return starts;
}

function plainIndexAt(heights, offset) {
  const starts = plainOffsets(heights);
  let index = 0;
  while (index + 1 < heights.length && starts[index + 1] <= offset) index += 1;
  return index;
}

// A fixed sequence of heights, one line or a few wrapped lines high.
const heightAt = (i) => 17.6 * (1 + ((i * 7919) % 5 === 0 ? (i % 3) + 1 : 0));

describe('row offsets', () => {
  it.each([1, 2, 3, 17, 64, 65, 1000])('agree with a running sum over %i rows built by appends, resets and height changes', (count) => {
    const offsets = createRowOffsets();
    offsets.reset(3, 10);
    const heights = [10, 10, 10];
    for (let i = 3; i < count; i += 1) {
      offsets.append(heightAt(i));
      heights.push(heightAt(i));
    }
    const kept = heights.slice(0, count);
    if (count < 3) offsets.reset(count, 10);
    for (let i = 0; i < kept.length; i += 3) {
      kept[i] = 40 + (i % 4);
      offsets.setHeight(i, kept[i]);
    }
    const starts = plainOffsets(kept);
    expect(offsets.count()).toBe(kept.length);
    expect(offsets.total()).toBeCloseTo(starts.at(-1), 6);
    for (let i = 0; i <= kept.length; i += 1) expect(offsets.offsetOf(i)).toBeCloseTo(starts[i], 6);
    for (const offset of [-5, 0, 9.99, 10, 11, starts.at(-1) / 2, starts.at(-1) - 0.01, starts.at(-1), starts.at(-1) + 100]) {
      expect(offsets.indexAt(offset)).toBe(plainIndexAt(kept, offset));
    }
  });

  it('finds the row at each row start and just before it', () => {
    const offsets = createRowOffsets();
    const heights = [];
    for (let i = 0; i < 300; i += 1) {
      heights.push(heightAt(i));
      offsets.append(heightAt(i));
    }
    const starts = plainOffsets(heights);
    for (let i = 1; i < heights.length; i += 1) {
      expect(offsets.indexAt(starts[i])).toBe(i);
      expect(offsets.indexAt(starts[i] - 0.01)).toBe(i - 1);
    }
  });
});

import { describe, expect, it } from 'vitest';
import { logLineClass } from '../src/log-line.js';

describe('logLineClass', () => {
  const red = 'text-red-400';
  const green = 'text-green-400';
  const yellow = 'text-yellow-400';
  const grey = 'text-gray-400';
  const cases = [
    ['Network Error while loading', red],
    ['Failed to open profile', red],
    ['an error happened', red],
    ['Check Complete but one Error', red],
    ['Inactive account, Failed to click', red],
    ['Check Complete', green],
    ['Success: 5 users', green],
    ['Inactive account Complete', green],
    ['Inactive: @quiet', yellow],
    ['Check paused', grey],
    ['Collection complete', grey],
    ['[ERROR] timed out', grey],
    ['[ERROR] Failed to click', red],
    ['inactive account', grey],
    ['', grey],
  ];
  it.each(cases)('%j is %s', (line, expected) => {
    expect(logLineClass(line)).toBe(expected);
  });
});

import { describe, expect, it } from 'vitest';
import { lineSlices, place, selectedText, wholeLog, wordAt } from '../src/log-selection.js';

const LOG = ['Access user profile: https://x.com/ann', 'Failed to check user ben: timeout', '', 'Check complete'];
const between = (a, b) => ({ anchor: place(...a), focus: place(...b) });

describe('the text of a selection over log lines', () => {
  it.each([
    ['part of one line', between([1, 7], [1, 12]), 'to ch'],
    ['dragged backwards, the same text', between([1, 12], [1, 7]), 'to ch'],
    ['from inside one line to inside another', between([0, 21], [1, 6]), 'https://x.com/ann\nFailed'],
    ['across an empty line', between([1, 26], [3, 5]), 'timeout\n\nCheck'],
    ['ending at the start of a line takes none of it', between([0, 0], [1, 0]), `${LOG[0]}\n`],
    ['the whole log', wholeLog(LOG), LOG.join('\n')],
    ['a click without a drag', between([2, 0], [2, 0]), ''],
    ['nothing', null, ''],
  ])('%s', (_, selection, text) => {
    expect(selectedText(LOG, selection)).toBe(text);
  });

  it('selects nothing in an empty log', () => {
    expect(wholeLog([])).toBeNull();
  });
});

describe('the part of a line drawn selected', () => {
  const selection = between([3, 6], [1, 7]);
  it.each([
    [0, null],
    [1, { before: 'Failed ', selected: 'to check user ben: timeout', after: '' }],
    [2, { before: '', selected: '', after: '' }],
    [3, { before: '', selected: 'Check ', after: 'complete' }],
  ])('line %i', (line, slices) => {
    expect(lineSlices(LOG[line], line, selection)).toEqual(slices);
  });
});

describe('the word a double click takes', () => {
  it.each([
    ['inside a handle', 0, 36, 'https://x.com/ann'],
    ['on a word', 1, 2, 'Failed'],
    ['before the first letter of a word', 1, 7, 'to'],
    ['at the end of the line', 1, 33, 'timeout'],
  ])('%s', (_, line, offset, word) => {
    const { anchor, focus } = wordAt(LOG[line], line, offset);
    expect(LOG[line].slice(anchor.offset, focus.offset)).toBe(word);
  });
});

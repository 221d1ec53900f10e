// A selection over a log's lines, kept as places in the lines themselves (line index and
// character offset), so it outlives the rows drawn for it.

export const place = (line, offset) => ({ line, offset });

export function comparePlaces(a, b) {
  return a.line === b.line ? a.offset - b.offset : a.line - b.line;
}

// The selection's start and end in reading order, or null when nothing is selected.
export function selectedSpan(selection) {
  if (!selection || comparePlaces(selection.anchor, selection.focus) === 0) return null;
  return comparePlaces(selection.anchor, selection.focus) < 0
    ? { start: selection.anchor, end: selection.focus }
    : { start: selection.focus, end: selection.anchor };
}

export function wholeLog(lines) {
  if (lines.length === 0) return null;
  return { anchor: place(0, 0), focus: place(lines.length - 1, String(lines.at(-1)).length) };
}

// The selected text as the log holds it, one line per line.
export function selectedText(lines, selection) {
  const span = selectedSpan(selection);
  if (!span) return '';
  const { start, end } = span;
  const parts = [];
  for (let line = start.line; line <= end.line && line < lines.length; line += 1) {
    const text = String(lines[line]);
    parts.push(text.slice(line === start.line ? start.offset : 0, line === end.line ? end.offset : text.length));
  }
  return parts.join('\n');
}

// The part of one line that the selection covers: the characters before, within and after it.
export function lineSlices(text, line, selection) {
  const span = selectedSpan(selection);
  if (!span || line < span.start.line || line > span.end.line) return null;
  const from = line === span.start.line ? span.start.offset : 0;
  const to = line === span.end.line ? span.end.offset : text.length;
  return { before: text.slice(0, from), selected: text.slice(from, to), after: text.slice(to) };
}

const WORD = /[\p{L}\p{N}_@.:/\-]/u;

// The word around an offset, as a double click takes it.
export function wordAt(text, line, offset) {
  let from = Math.min(offset, text.length);
  let to = from;
  while (from > 0 && WORD.test(text[from - 1])) from -= 1;
  while (to < text.length && WORD.test(text[to])) to += 1;
  if (from === to && to < text.length) to += 1;
  return { anchor: place(line, from), focus: place(line, to) };
}

// What the page itself, outside the log panes, would copy, and a copy key that finds nothing to copy.

export const isTextField = (element) =>
  !!element?.closest?.('input, textarea, [contenteditable]:not([contenteditable="false"])');

// The selected part of the focused text field, else of the page's text.
export function selectedPageText(doc) {
  const field = doc.activeElement;
  if (field && /^(INPUT|TEXTAREA)$/.test(field.tagName)) {
    try {
      const { selectionStart, selectionEnd, value } = field;
      return selectionStart === null || selectionEnd === null ? '' : value.slice(selectionStart, selectionEnd);
    } catch {
      return '';
    }
  }
  return doc.getSelection()?.toString() ?? '';
}

const isCopyKey = (event) => (event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 'c';

// The engine's copy of an empty selection empties the clipboard: another program's text on it
// would be gone. A log pane that copies takes the key first and marks it taken.
export function keepClipboardWithoutSelection(doc) {
  doc.addEventListener('keydown', (event) => {
    if (isCopyKey(event) && !event.defaultPrevented && selectedPageText(doc) === '') event.preventDefault();
  });
}

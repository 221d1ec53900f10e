import { describe, expect, it } from 'vitest';
import { formatCount, formatDateTime, parseDateTime } from '../src/format.js';

const grouped = (number) => number.toLocaleString();

describe('formatCount', () => {
  const cases = [
    { count: undefined, language: 'en-US', expected: '0' },
    { count: null, language: 'zh-CN', expected: '0' },
    { count: 0, language: 'en-US', expected: '0' },
    { count: 999, language: 'en-US', expected: '999' },
    { count: 1000, language: 'en-US', expected: '1.0K' },
    { count: 1500, language: 'en-US', expected: '1.5K' },
    { count: 999999, language: 'en-US', expected: '1000.0K' },
    { count: 2500000, language: 'en-US', expected: '2.5M' },
    { count: 1000000000, language: 'en-US', expected: '1.0B' },
    { count: 1000000000, language: 'zh-CN', expected: '10.0亿' },
    { count: 12345, language: 'zh-CN', expected: '1.2万' },
    { count: 123456789, language: 'zh-CN', expected: '1.2亿' },
    { count: 5000, language: 'zh-CN', expected: grouped(5000) },
    { count: 9999, language: 'zh-CN', expected: grouped(9999) },
    { count: 12345, language: 'fr-FR', expected: '12.3K' },
    { count: 1500, language: undefined, expected: '1.5K' },
  ];
  it.each(cases)('$count in $language gives $expected', ({ count, language, expected }) => {
    expect(formatCount(count, language)).toBe(expected);
  });
});

describe('formatDateTime', () => {
  // The tests run in Asia/Shanghai (UTC+8), so an instant and a zone-less text differ.
  const local = (...fields) => {
    const date = new Date(...fields);
    return `${date.toLocaleDateString()} ${date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}`;
  };
  const cases = [
    { name: 'empty text', text: '', expected: '' },
    { name: 'missing text', text: undefined, expected: '' },
    { name: 'null', text: null, expected: '' },
    { name: 'not a date', text: 'yesterday', expected: '' },
    { name: 'number-like text', text: '5', expected: '' },
    { name: 'impossible day', text: '2024-02-30T10:00:00Z', expected: '' },
    { name: 'UTC instant from the site', text: '2024-03-05T16:30:00.000Z', expected: local(2024, 2, 6, 0, 30) },
    { name: 'RFC 3339 with +00:00', text: '2024-03-05T16:30:00+00:00', expected: local(2024, 2, 6, 0, 30) },
    { name: 'other offset', text: '2024-03-05T10:30:00-05:00', expected: local(2024, 2, 5, 23, 30) },
    { name: 'zone-less worker time is local', text: '2024-03-05T16:30:00', expected: local(2024, 2, 5, 16, 30) },
    { name: 'six-digit fraction', text: '2024-03-05T16:30:59.123456', expected: local(2024, 2, 5, 16, 30) },
    { name: 'space separator', text: '2024-03-05 09:05:00', expected: local(2024, 2, 5, 9, 5) },
    { name: 'date only is local midnight', text: '2024-03-05', expected: local(2024, 2, 5, 0, 0) },
  ];
  it.each(cases)('$name', ({ text, expected }) => {
    expect(formatDateTime(text)).toBe(expected);
  });

  it('reads a UTC text as that instant', () => {
    expect(parseDateTime('2024-03-05T16:30:00.250Z').getTime()).toBe(Date.UTC(2024, 2, 5, 16, 30, 0, 250));
  });
});

import { describe, expect, it } from 'vitest';
import { applyStoredSettings, boundCheckSetting, leadingWholeNumber, settingText } from '../src/settings.js';
import { initialCheckSettings } from '../src/state/use-check.js';
import { initialGlobalSettings } from '../src/state/use-settings.js';

describe('leadingWholeNumber', () => {
  const cases = [
    ['7.9', 7],
    ['12ab', 12],
    ['-5', -5],
    ['+3', 3],
    ['0', 0],
    ['abc', null],
    ['', null],
    ['x12', null],
  ];
  it.each(cases)('%j gives %j', (text, expected) => {
    expect(leadingWholeNumber(text)).toBe(expected);
  });
});

describe('applyStoredSettings', () => {
  const records = () => ({ globalSettings: initialGlobalSettings(), checkSettings: initialCheckSettings() });
  const cases = [
    { key: 'inactive_post_months', value: '3', record: 'globalSettings', field: 'inactive_post_months', expected: 3 },
    { key: 'inactive_post_months', value: '0', record: 'globalSettings', field: 'inactive_post_months', expected: 6 },
    { key: 'inactive_post_months', value: 'none', record: 'globalSettings', field: 'inactive_post_months', expected: 6 },
    { key: 'inactive_reply_months', value: '-5', record: 'globalSettings', field: 'inactive_reply_months', expected: -5 },
    { key: 'inactive_reply_months', value: '', record: 'globalSettings', field: 'inactive_reply_months', expected: 6 },
    { key: 'unfollow_mode', value: 'auto', record: 'globalSettings', field: 'unfollow_mode', expected: 'auto' },
    { key: 'unfollow_mode', value: '', record: 'globalSettings', field: 'unfollow_mode', expected: 'manual' },
    { key: 'language', value: 'zh-CN', record: 'globalSettings', field: 'language', expected: 'zh-CN' },
    { key: 'language', value: '', record: 'globalSettings', field: 'language', expected: 'en-US' },
    { key: 'check_months', value: '-5', record: 'checkSettings', field: 'months', expected: 1 },
    { key: 'check_months', value: '13', record: 'checkSettings', field: 'months', expected: 12 },
    { key: 'check_months', value: '0', record: 'checkSettings', field: 'months', expected: 6 },
    { key: 'check_months', value: '7.9', record: 'checkSettings', field: 'months', expected: 7 },
    { key: 'check_delay_min', value: 'x', record: 'checkSettings', field: 'delayMin', expected: 5 },
    { key: 'check_delay_min', value: '-2', record: 'checkSettings', field: 'delayMin', expected: 1 },
    { key: 'check_delay_min', value: '61', record: 'checkSettings', field: 'delayMin', expected: 60 },
    { key: 'check_delay_max', value: '0', record: 'checkSettings', field: 'delayMax', expected: 10 },
    { key: 'check_delay_max', value: '12ab', record: 'checkSettings', field: 'delayMax', expected: 12 },
    { key: 'check_batch_size', value: '0', record: 'checkSettings', field: 'batchSize', expected: 50 },
    { key: 'check_batch_size', value: '-5', record: 'checkSettings', field: 'batchSize', expected: 50 },
    { key: 'check_batch_size', value: '20', record: 'checkSettings', field: 'batchSize', expected: 20 },
    { key: 'check_batch_size', value: '5000', record: 'checkSettings', field: 'batchSize', expected: 100 },
    { key: 'check_rest_minutes', value: '-1', record: 'checkSettings', field: 'restMinutes', expected: 15 },
    { key: 'check_rest_minutes', value: '30', record: 'checkSettings', field: 'restMinutes', expected: 30 },
    { key: 'check_rest_minutes', value: '100000', record: 'checkSettings', field: 'restMinutes', expected: 60 },
  ];
  it.each(cases)('$key = $value sets $field to $expected', ({ key, value, record, field, expected }) => {
    const target = records();
    applyStoredSettings([[key, value]], target);
    expect(target[record][field]).toBe(expected);
  });

  it('ignores unknown keys and applies pairs in order, the last winning', () => {
    const target = records();
    const untouched = records();
    const language = applyStoredSettings(
      [
        ['check_months', '3'],
        ['unknown_key', '99'],
        ['__proto__', '1'],
        ['check_months', '4'],
        ['language', 'zh-CN'],
      ],
      target,
    );
    expect(target.checkSettings).toEqual({ ...untouched.checkSettings, months: 4 });
    expect(target.globalSettings).toEqual({ ...untouched.globalSettings, language: 'zh-CN' });
    expect(language).toBe('zh-CN');
  });

  it('reports no language when the key is not stored, and survives a reply that is not a list', () => {
    const target = records();
    expect(applyStoredSettings([['unfollow_mode', 'auto']], target)).toBeNull();
    expect(applyStoredSettings(null, target)).toBeNull();
    expect(applyStoredSettings([null, 'x', ['check_months', '2']], target)).toBeNull();
    expect(target.checkSettings.months).toBe(2);
  });
});

describe('boundCheckSetting', () => {
  const cases = [
    { field: 'batchSize', value: 0, expected: 1 },
    { field: 'batchSize', value: 100, expected: 100 },
    { field: 'batchSize', value: 101, expected: 100 },
    { field: 'restMinutes', value: 100000, expected: 60 },
    { field: 'restMinutes', value: '45', expected: 45 },
    { field: 'restMinutes', value: 0.4, expected: 1 },
    { field: 'months', value: 12.6, expected: 12 },
    { field: 'months', value: -3, expected: 1 },
    { field: 'delayMin', value: 59.5, expected: 60 },
    { field: 'delayMax', value: '1e9', expected: 60 },
    { field: 'delayMax', value: '', expected: null },
    { field: 'delayMax', value: '  ', expected: null },
    { field: 'batchSize', value: 'ten', expected: null },
    { field: 'batchSize', value: null, expected: null },
    { field: 'batchSize', value: Number.NaN, expected: null },
    { field: 'batchSize', value: Number.POSITIVE_INFINITY, expected: null },
  ];
  it.each(cases)('$field $value is held at $expected', ({ field, value, expected }) => {
    expect(boundCheckSetting(field, value)).toBe(expected);
  });
});

describe('settingText', () => {
  const cases = [
    { value: 5, expected: '5' },
    { value: -1, expected: '-1' },
    { value: 2.5, expected: '2.5' },
    { value: 'manual', expected: 'manual' },
    { value: '', expected: '' },
  ];
  it.each(cases)('$value is stored as $expected', ({ value, expected }) => {
    expect(settingText('k', value)).toBe(expected);
  });

  it.each([null, undefined, Number.NaN])('%s has no text', (value) => {
    expect(() => settingText('check_delay_min', value)).toThrow('check_delay_min has no value');
  });
});

import { describe, expect, it, vi } from 'vitest';
import enUS from '../src/locales/en-US.js';
import zhCN from '../src/locales/zh-CN.js';
import { createCatalogue, storedLanguage, rememberLanguage } from '../src/i18n.js';
import { memoryStorage } from './fake-bridge.js';

const keysOf = (catalogue) =>
  Object.entries(catalogue).flatMap(([group, entries]) => Object.keys(entries).map((key) => `${group}.${key}`));

describe('catalogue', () => {
  it('has the same 111 keys in both languages, each a plain text', () => {
    expect(keysOf(enUS)).toHaveLength(111);
    expect(keysOf(zhCN).sort()).toEqual(keysOf(enUS).sort());
    for (const catalogue of [enUS, zhCN]) {
      for (const entries of Object.values(catalogue)) {
        for (const text of Object.values(entries)) expect(text).toMatch(/^[^{}@|]+$/);
      }
    }
  });

  it('renders every text unchanged through the library', () => {
    for (const [code, catalogue] of [
      ['en-US', enUS],
      ['zh-CN', zhCN],
    ]) {
      const { t } = createCatalogue(code).global;
      for (const key of keysOf(catalogue)) {
        const [group, name] = key.split('.');
        expect(t(key)).toBe(catalogue[group][name]);
      }
    }
  });

  const lookups = [
    { locale: 'zh-CN', key: 'toast.checkComplete', expected: '检测完成' },
    { locale: 'en-US', key: 'toast.checkComplete', expected: 'Check complete' },
    { locale: 'zh-CN', key: 'labels.months', expected: '个月' },
    { locale: 'en-US', key: 'labels.months', expected: 'months' },
    { locale: 'zh-CN', key: 'buttons.copy', expected: '复制' },
    { locale: 'en-US', key: 'buttons.copy', expected: 'Copy' },
    { locale: 'fr-FR', key: 'tabs.users', expected: 'Users' },
    { locale: 'zh-CN', key: 'labels.notThere', expected: 'labels.notThere' },
  ];
  it.each(lookups)('$key in $locale reads $expected', ({ locale, key, expected }) => {
    expect(createCatalogue(locale).global.t(key)).toBe(expected);
  });

  it('falls back to English for a key missing in Chinese', () => {
    const catalogue = createCatalogue('zh-CN');
    catalogue.global.setLocaleMessage('zh-CN', { tabs: { collect: '采集' } });
    expect(catalogue.global.t('tabs.collect')).toBe('采集');
    expect(catalogue.global.t('tabs.history')).toBe('History');
  });
});

describe('storedLanguage', () => {
  const cases = [
    { stored: { app_language: 'zh-CN' }, expected: 'zh-CN' },
    { stored: { app_language: 'en-US' }, expected: 'en-US' },
    { stored: { app_language: 'fr-FR' }, expected: 'en-US' },
    { stored: { app_language: 'zh-cn' }, expected: 'en-US' },
    { stored: {}, expected: 'en-US' },
  ];
  it.each(cases)('$stored starts in $expected', ({ stored, expected }) => {
    expect(storedLanguage(memoryStorage(stored))).toBe(expected);
  });

  it('starts in English and keeps working when storage is unavailable', () => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    const broken = {
      getItem() {
        throw new Error('SecurityError');
      },
      setItem() {
        throw new Error('SecurityError');
      },
    };
    expect(storedLanguage(broken)).toBe('en-US');
    expect(storedLanguage(null)).toBe('en-US');
    expect(() => rememberLanguage(broken, 'zh-CN')).not.toThrow();
    expect(consoleError).toHaveBeenCalledTimes(1);
    consoleError.mockRestore();
  });
});

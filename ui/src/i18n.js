import { createI18n } from 'vue-i18n';
import enUS from './locales/en-US.js';
import zhCN from './locales/zh-CN.js';

export const LANGUAGE_STORAGE_KEY = 'app_language';
export const SUPPORTED_LANGUAGES = ['en-US', 'zh-CN'];

export function isSupportedLanguage(code) {
  return SUPPORTED_LANGUAGES.includes(code);
}

// Storage can be unavailable (private mode, an unusual scheme); the page then
// simply starts in English and forgets the choice.
export function storedLanguage(storage) {
  try {
    const code = storage?.getItem(LANGUAGE_STORAGE_KEY);
    return isSupportedLanguage(code) ? code : 'en-US';
  } catch {
    return 'en-US';
  }
}

export function rememberLanguage(storage, code) {
  try {
    storage?.setItem(LANGUAGE_STORAGE_KEY, code);
  } catch (error) {
    console.error('could not remember the interface language:', error);
  }
}

export function createCatalogue(locale) {
  return createI18n({
    legacy: false,
    locale,
    fallbackLocale: 'en-US',
    messages: { 'en-US': enUS, 'zh-CN': zhCN },
    missingWarn: false,
    fallbackWarn: false,
  });
}

export function browserStorage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

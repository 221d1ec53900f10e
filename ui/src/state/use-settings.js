import { reactive } from 'vue';
import { invoke } from '../bridge.js';
import { isSupportedLanguage, rememberLanguage } from '../i18n.js';
import { applyStoredSettings, GLOBAL_SETTING_KEYS, settingText } from '../settings.js';
import { quietly } from './commands.js';

export const LANGUAGES = [
  { code: 'en-US', name: 'English' },
  { code: 'zh-CN', name: '简体中文' },
];

export function initialGlobalSettings() {
  return { inactive_post_months: 6, inactive_reply_months: 6, unfollow_mode: 'manual', language: 'en-US' };
}

// The settings tab. The stored settings include the check tab's, which `checkSettings`
// receives; `locale` is the catalogue's, `storage` keeps the language.
export function useSettings(shared, { locale, storage, checkSettings }) {
  const { t, showToast } = shared;
  const state = reactive({ globalSettings: initialGlobalSettings() });

  const loadSettings = () =>
    quietly('loadSettings', async () => {
      const pairs = await invoke('get_all_configs', {});
      const language = applyStoredSettings(pairs, { globalSettings: state.globalSettings, checkSettings });
      if (language !== null) locale.value = language;
    });

  function setGlobalSetting(key, value) {
    state.globalSettings[key] = value;
  }

  async function saveSettings() {
    try {
      for (const key of GLOBAL_SETTING_KEYS) {
        await invoke('set_config', { key, value: settingText(key, state.globalSettings[key]) });
      }
      if (state.globalSettings.language) {
        await invoke('set_language', { langCode: state.globalSettings.language });
      }
      showToast(t('toast.settingsSaved'), 'success');
    } catch (error) {
      showToast(`${t('toast.saveFailed')}: ${error instanceof Error ? error.message : error}`, 'error');
    }
  }

  function changeLanguage(code) {
    if (isSupportedLanguage(code)) rememberLanguage(storage, code);
    locale.value = code;
  }

  return { state, loadSettings, setGlobalSetting, saveSettings, changeLanguage };
}

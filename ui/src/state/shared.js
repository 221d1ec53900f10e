import { reactive } from 'vue';
import { invoke, openUrl } from '../bridge.js';
import { quietly } from './commands.js';

export const CHROME_DOWNLOAD_URL = 'https://www.google.com/chrome/';
export const TOAST_LIFETIME_MS = 3000;

// What every tab reads: Chrome's status, the store's counts and the notices.
// `t` comes from the catalogue, `confirm(message, title)` resolves true or false.
export function createSharedState({ t, confirm }) {
  const state = reactive({
    chromeRunning: false,
    chromeInstalled: true,
    showChromeDialog: false,
    userCount: 0,
    uncheckedCount: 0,
    toasts: [],
  });
  let lastToastId = 0;
  const storeViews = [];

  function showToast(message, type = 'info') {
    lastToastId += 1;
    const id = lastToastId;
    state.toasts.push({ id, message, type });
    setTimeout(() => {
      const index = state.toasts.findIndex((toast) => toast.id === id);
      if (index >= 0) state.toasts.splice(index, 1);
    }, TOAST_LIFETIME_MS);
  }

  const loadChromeInstalled = () =>
    quietly('loadChromeInstalled', async () => {
      state.chromeInstalled = await invoke('is_chrome_installed', {});
      if (state.chromeInstalled === false) state.showChromeDialog = true;
    });

  const loadChromeRunning = () =>
    quietly('loadChromeRunning', async () => {
      state.chromeRunning = await invoke('is_chrome_running', {});
    });

  const loadUserCount = () =>
    quietly('loadUserCount', async () => {
      state.userCount = await invoke('get_user_count', {});
    });

  const loadUncheckedCount = () =>
    quietly('loadUncheckedCount', async () => {
      state.uncheckedCount = await invoke('get_unchecked_count', {});
    });

  // A tab's view of the store, loaded again after the counts whenever the store changed.
  function addStoreView(load) {
    storeViews.push(load);
  }

  // What the store holds after a run, or when the users tab is opened.
  async function reloadStoreViews() {
    await loadUserCount();
    await loadUncheckedCount();
    for (const load of storeViews) await load();
  }

  async function handleStartChrome() {
    if (!state.chromeInstalled) {
      state.showChromeDialog = true;
      return;
    }
    try {
      await invoke('start_chrome', {});
      state.chromeRunning = true;
      showToast(t('toast.chromeStarted'), 'success');
    } catch (error) {
      showToast(`${t('toast.startFailed')}: ${error}`, 'error');
    }
  }

  async function handleStopChrome() {
    try {
      await invoke('stop_chrome', {});
      state.chromeRunning = false;
      showToast(t('toast.chromeStopped'), 'info');
    } catch (error) {
      showToast(`${t('toast.stopFailed')}: ${error}`, 'error');
    }
  }

  function setChromeDialogOpen(open) {
    state.showChromeDialog = open;
  }

  async function openChromeDownload() {
    try {
      await openUrl(CHROME_DOWNLOAD_URL);
      state.showChromeDialog = false;
    } catch (error) {
      console.error('opening the Chrome download page failed:', error);
    }
  }

  return {
    t,
    confirm,
    state,
    showToast,
    loadChromeInstalled,
    loadChromeRunning,
    loadUserCount,
    loadUncheckedCount,
    addStoreView,
    reloadStoreViews,
    handleStartChrome,
    handleStopChrome,
    setChromeDialogOpen,
    openChromeDownload,
  };
}

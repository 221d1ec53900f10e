import { computed, reactive } from 'vue';
import { invoke, listen, openUrl } from './bridge.js';
import { isSupportedLanguage, rememberLanguage } from './i18n.js';
import {
  applyStoredSettings,
  boundCheckSetting,
  CHECK_SETTING_KEYS,
  GLOBAL_SETTING_KEYS,
  settingText,
} from './settings.js';

export const CHROME_DOWNLOAD_URL = 'https://www.google.com/chrome/';
export const TOAST_LIFETIME_MS = 3000;
export const BATCH_UNFOLLOW_PAUSE_MS = 2000;
export const USERS_PAGE_SIZE = 50;
export const HISTORY_PAGE_SIZE = 20;

export const LANGUAGES = [
  { code: 'en-US', name: 'English' },
  { code: 'zh-CN', name: '简体中文' },
];

const TAB_ICONS = [
  ['collect', '📋'],
  ['users', '👥'],
  ['check', '🔍'],
  ['history', '📜'],
  ['settings', '⚙️'],
];

export function initialState() {
  return {
    activeTab: 'collect',
    chromeRunning: false,
    chromeInstalled: true,
    showChromeDialog: false,
    collecting: false,
    checking: false,
    rechecking: false,
    autoUnfollowing: false,
    batchUnfollowing: false,
    checkPaused: false,
    userCount: 0,
    uncheckedCount: 0,
    filteredCount: 0,
    collectedCount: 0,
    inactiveFound: 0,
    userRows: [],
    usersPage: 1,
    usersPageSize: USERS_PAGE_SIZE,
    userFilter: { username: '', isInactive: null, unfollowed: null },
    historyLogs: [],
    historyPage: 1,
    historyPageSize: HISTORY_PAGE_SIZE,
    historyTotal: 0,
    collectLog: [],
    checkLog: [],
    actionLog: [],
    collectUsername: '',
    checkSettings: { months: 6, delayMin: 5, delayMax: 10, batchSize: 50, restMinutes: 15 },
    checkProgress: { current: 0, total: 0 },
    inactiveCandidates: [],
    globalSettings: { inactive_post_months: 6, inactive_reply_months: 6, unfollow_mode: 'manual', language: 'en-US' },
    showUnfollowDialog: false,
    unfollowCandidate: { username: '', followers_count: 0, last_post_at: '', last_reply_at: '' },
    toasts: [],
  };
}

// Event payload values that are missing, null or empty count as absent.
const isPresent = (value) => value !== undefined && value !== null && value !== '';
const valueOr = (value, fallback) => (isPresent(value) ? value : fallback);

export function checkPercent(progress) {
  const current = Number(progress?.current);
  const total = Number(progress?.total);
  if (!Number.isFinite(total) || total <= 0 || !Number.isFinite(current)) return 0;
  return Math.min(100, Math.max(0, Math.round((current / total) * 100)));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const replyText = (reply) => JSON.stringify(reply);

const workerMessage = (reply) => (isPresent(reply?.message) ? String(reply.message) : replyText(reply));

// A worker run that never reached the site, was stopped or failed inside still ends
// with status 0 and a result whose success is false, so its command resolves. The page
// shows such a run as failed, with the worker's message as the error.
async function invokeRun(command, args) {
  const reply = await invoke(command, args);
  if (reply?.success === false) throw workerMessage(reply);
  return reply;
}

// The collect box as the user means it: "@me" and " me " both name the account me.
export function collectHandle(typed) {
  const handle = typed.trim().replace(/^@/, '');
  return handle === '' ? null : handle;
}

// A single unfollow's reply carries no count; the worker's own result, relayed as the
// unfollow-result event before the reply, tells whether the account was unfollowed.
const unfollowedSomeone = (report) => typeof report?.unfollowed === 'number' && report.unfollowed > 0;

// All of the page's state and actions. `t` and `locale` come from the catalogue,
// `confirm(message, title)` resolves true or false, `storage` keeps the language.
export function createAppState({ t, locale, confirm, storage }) {
  const state = reactive(initialState());
  let lastToastId = 0;
  // The worker's result of the single unfollow under way; one run at a time makes it that run's.
  let unfollowReport = null;

  const tabs = computed(() => TAB_ICONS.map(([id, icon]) => ({ id, name: t(`tabs.${id}`), icon })));
  const percent = computed(() => checkPercent(state.checkProgress));

  function showToast(message, type = 'info') {
    lastToastId += 1;
    const id = lastToastId;
    state.toasts.push({ id, message, type });
    setTimeout(() => {
      const index = state.toasts.findIndex((toast) => toast.id === id);
      if (index >= 0) state.toasts.splice(index, 1);
    }, TOAST_LIFETIME_MS);
  }

  async function quietly(name, load) {
    try {
      await load();
    } catch (error) {
      console.error(`${name} failed:`, error);
    }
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

  function usersFilterArgs() {
    const username = state.userFilter.username.trim();
    return {
      username: username === '' ? null : username,
      isInactive: state.userFilter.isInactive ?? null,
      unfollowed: state.userFilter.unfollowed ?? null,
      minFollowers: null,
      maxFollowers: null,
    };
  }

  const loadUsers = () =>
    quietly('loadUsers', async () => {
      const filter = usersFilterArgs();
      state.userRows = await invoke('get_users_filtered', {
        ...filter,
        page: state.usersPage,
        pageSize: state.usersPageSize,
      });
      state.filteredCount = await invoke('get_user_count_filtered', filter);
    });

  const loadSettings = () =>
    quietly('loadSettings', async () => {
      const pairs = await invoke('get_all_configs', {});
      const language = applyStoredSettings(pairs, state);
      if (language !== null) locale.value = language;
    });

  // What the store holds after a run, or when the users tab is opened.
  async function reloadStoreViews() {
    await loadUserCount();
    await loadUncheckedCount();
    await loadUsers();
  }

  const loadHistory = () =>
    quietly('loadHistory', async () => {
      const reply = await invoke('get_unfollow_history', { page: state.historyPage, pageSize: state.historyPageSize });
      state.historyLogs = reply?.logs ?? [];
      state.historyTotal = reply?.total ?? 0;
    });

  function appendWhenPresent(log, message, prefix = '') {
    if (isPresent(message)) state[log].push(`${prefix}${message}`);
  }

  function onUserChecked(payload) {
    state.uncheckedCount = Math.max(0, state.uncheckedCount - 1);
    if (payload.is_inactive !== true) return;
    state.inactiveFound += 1;
    state.inactiveCandidates.push({
      username: valueOr(payload.username, ''),
      followers_count: valueOr(payload.followers_count, 0),
      last_post_at: valueOr(payload.last_post_at, ''),
      last_reply_at: valueOr(payload.last_reply_at, ''),
      selected: true,
      unfollowed: false,
    });
  }

  function onUnfollowConfirm(payload) {
    state.unfollowCandidate = {
      username: valueOr(payload.username, ''),
      followers_count: valueOr(payload.followers_count, 0),
      last_post_at: valueOr(payload.last_post_at, ''),
      last_reply_at: valueOr(payload.last_reply_at, ''),
    };
    state.showUnfollowDialog = true;
  }

  const eventEffects = [
    ['collector-log', (p) => appendWhenPresent('collectLog', p.message)],
    ['user-collected', () => (state.collectedCount += 1)],
    ['checker-log', (p) => appendWhenPresent('checkLog', p.message)],
    [
      'checker-progress',
      (p) => (state.checkProgress = { current: valueOr(p.current, 0), total: valueOr(p.total, 0) }),
    ],
    [
      'checker-paused',
      (p) => {
        appendWhenPresent('checkLog', p.message);
        state.checkPaused = true;
      },
    ],
    ['user-checked', onUserChecked],
    ['unfollow-confirm', onUnfollowConfirm],
    ['action-log', (p) => appendWhenPresent('actionLog', p.message)],
    ['action-error', (p) => appendWhenPresent('actionLog', p.message, '[ERROR] ')],
    [
      'unfollow-result',
      (p) => {
        unfollowReport = p;
        appendWhenPresent('actionLog', p.message, '[RESULT] ');
      },
    ],
  ];

  function registerListeners() {
    for (const [event, effect] of eventEffects) {
      listen(event, ({ payload }) => effect(payload ?? {})).catch((error) =>
        console.error(`listening to ${event} failed:`, error),
      );
    }
  }

  async function start() {
    await loadChromeInstalled();
    await loadChromeRunning();
    await loadUserCount();
    await loadUncheckedCount();
    await loadUsers();
    await loadSettings();
    await loadHistory();
    registerListeners();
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

  // Each run is marked busy at the click, before anything is awaited, and stays busy until
  // its own reply: a second click, or a click after Stop, would start a second worker.
  async function startCollect() {
    if (state.collecting) return;
    state.collecting = true;
    state.collectedCount = 0;
    state.collectLog = [];
    try {
      const reply = await invokeRun('run_collector', { username: collectHandle(state.collectUsername) });
      state.collectLog.push(`${t('toast.collectionComplete')}: ${replyText(reply)}`);
      showToast(t('toast.collectionComplete'), 'success');
    } catch (error) {
      const text = `${t('toast.collectionFailed')}: ${error}`;
      state.collectLog.push(text);
      showToast(text, 'error');
    }
    state.collecting = false;
    await reloadStoreViews();
  }

  async function stopCollect() {
    try {
      await invoke('stop_collector', {});
      state.collectLog.push(t('toast.collectionStopped'));
      showToast(t('toast.collectionStopped'), 'info');
    } catch (error) {
      const text = `${t('toast.stopFailed')}: ${error}`;
      state.collectLog.push(text);
      showToast(text, 'error');
    }
  }

  async function toggleFlag(row, { field, command, argument, onText, offText }) {
    const value = !row[field];
    try {
      await invoke(command, { username: row.username, [argument]: value });
      row[field] = value;
      showToast(t(value ? onText : offText), 'info');
    } catch (error) {
      showToast(`${t('toast.operationFailed')}: ${error}`, 'error');
    }
  }

  const toggleInactive = (row) =>
    toggleFlag(row, {
      field: 'is_inactive',
      command: 'set_user_inactive',
      argument: 'isInactive',
      onText: 'toast.markedInactive',
      offText: 'toast.markedActive',
    });

  const toggleUnfollowed = (row) =>
    toggleFlag(row, {
      field: 'unfollowed',
      command: 'set_user_unfollowed',
      argument: 'unfollowed',
      onText: 'toast.markedUnfollowed',
      offText: 'toast.markedFollowing',
    });

  // A confirmed run of the worker reported only through notices: recheck and automatic unfollow.
  async function confirmedRun({ question, title, busy, startingText, command, args, completeText, failedText }) {
    if (state[busy]) return;
    state[busy] = true;
    if (!(await confirm(t(question), t(title)))) {
      state[busy] = false;
      return;
    }
    showToast(t(startingText), 'info');
    try {
      const reply = await invokeRun(command, args());
      showToast(`${t(completeText)}: ${replyText(reply)}`, 'success');
    } catch (error) {
      showToast(`${t(failedText)}: ${error}`, 'error');
    }
    state[busy] = false;
    await reloadStoreViews();
  }

  // The check tab's values held to their bounds, as the controls show them and as they are
  // stored and sent; a value with no number stays null.
  function boundedCheckSettings() {
    for (const field of Object.keys(state.checkSettings)) {
      state.checkSettings[field] = boundCheckSetting(field, state.checkSettings[field]);
    }
    return { ...state.checkSettings };
  }

  // A typed value is held to its bounds; one that reads as no number leaves the field as it was.
  function holdCheckSetting(field, typed) {
    const value = boundCheckSetting(field, typed);
    if (value !== null) state.checkSettings[field] = value;
  }

  function recheckInactive() {
    return confirmedRun({
      question: 'labels.confirmRecheck',
      title: 'buttons.recheckInactive',
      busy: 'rechecking',
      startingText: 'toast.startingRecheck',
      command: 'run_recheck_inactive',
      args: () => {
        const { months, delayMin, delayMax } = boundedCheckSettings();
        return { months, delayMin, delayMax };
      },
      completeText: 'toast.recheckComplete',
      failedText: 'toast.recheckFailed',
    });
  }

  function autoUnfollow() {
    return confirmedRun({
      question: 'labels.confirmAutoUnfollow',
      title: 'buttons.autoUnfollow',
      busy: 'autoUnfollowing',
      startingText: 'toast.startingAutoUnfollow',
      command: 'run_auto_unfollow',
      args: () => {
        const { delayMin, delayMax } = boundedCheckSettings();
        return { delayMin, delayMax };
      },
      completeText: 'toast.unfollowComplete',
      failedText: 'toast.unfollowFailed',
    });
  }

  async function saveCheckSettings(values) {
    try {
      for (const [key, field] of CHECK_SETTING_KEYS) {
        await invoke('set_config', { key, value: settingText(key, values[field]) });
      }
    } catch (error) {
      console.error('saving the check settings failed:', error);
    }
  }

  async function startCheck() {
    if (state.checking) return;
    state.checking = true;
    state.checkPaused = false;
    state.checkLog = [];
    state.checkProgress = { current: 0, total: 0 };
    state.inactiveFound = 0;
    state.inactiveCandidates = [];
    const { months, delayMin, delayMax, batchSize, restMinutes } = boundedCheckSettings();
    await saveCheckSettings({ months, delayMin, delayMax, batchSize, restMinutes });
    try {
      const reply = await invokeRun('run_checker', { months, delayMin, delayMax, batchSize, restMinutes });
      state.checkLog.push(`${t('toast.checkComplete')}: ${replyText(reply)}`);
      showToast(t('toast.checkComplete'), 'success');
    } catch (error) {
      const text = `${t('toast.checkFailed')}: ${error}`;
      state.checkLog.push(text);
      showToast(text, 'error');
    }
    state.checking = false;
    await reloadStoreViews();
  }

  async function togglePause() {
    try {
      if (state.checkPaused) {
        await invoke('resume_checker', {});
        state.checkPaused = false;
        state.checkLog.push('Resuming check...');
      } else {
        await invoke('pause_checker', {});
        state.checkPaused = true;
        state.checkLog.push('Check paused');
      }
    } catch (error) {
      console.error('pausing or resuming the check failed:', error);
    }
  }

  async function stopCheck() {
    try {
      await invoke('stop_checker', {});
      state.checkLog.push(t('toast.checkStopped'));
      showToast(t('toast.checkStopped'), 'info');
    } catch (error) {
      state.checkLog.push(`${t('toast.stopFailed')}: ${error}`);
    }
  }

  function toggleSelectAll() {
    const allSelected = state.inactiveCandidates.every((candidate) => candidate.selected);
    for (const candidate of state.inactiveCandidates) candidate.selected = !allSelected;
  }

  async function unfollowFailure(username) {
    unfollowReport = null;
    try {
      const reply = await invokeRun('unfollow_user', { username });
      const report = unfollowReport;
      return unfollowedSomeone(report) ? null : workerMessage(report ?? reply);
    } catch (error) {
      return error;
    }
  }

  async function batchUnfollow() {
    if (state.batchUnfollowing) return;
    const taken = state.inactiveCandidates.filter((candidate) => candidate.selected);
    if (taken.length === 0) {
      showToast(t('toast.selectUsers'), 'error');
      return;
    }
    state.batchUnfollowing = true;
    state.checkLog.push(`${t('buttons.batchUnfollow')} ${taken.length} ${t('labels.users')}...`);
    for (const candidate of taken) {
      const failure = await unfollowFailure(candidate.username);
      if (failure !== null) {
        state.checkLog.push(`${t('toast.unfollowFailed')}: @${candidate.username} - ${failure}`);
        continue;
      }
      state.checkLog.push(`${t('labels.unfollowed')}: @${candidate.username}`);
      candidate.unfollowed = true;
      candidate.selected = false;
      await sleep(BATCH_UNFOLLOW_PAUSE_MS);
    }
    state.batchUnfollowing = false;
    state.inactiveCandidates = state.inactiveCandidates.filter((candidate) => !candidate.unfollowed);
    state.checkLog.push(t('toast.unfollowComplete'));
    showToast(t('toast.unfollowComplete'), 'success');
    await reloadStoreViews();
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

  async function confirmCandidate() {
    const { username } = state.unfollowCandidate;
    try {
      await invoke('confirm_unfollow', { username });
      state.checkLog.push(`Confirmed unfollow: @${username}`);
    } catch (error) {
      state.checkLog.push(`Confirm failed: ${error}`);
    }
    state.showUnfollowDialog = false;
  }

  async function skipCandidate() {
    try {
      await invoke('skip_unfollow', {});
      state.checkLog.push(`Skipped unfollow: @${state.unfollowCandidate.username}`);
    } catch (error) {
      console.error('skipping the unfollow failed:', error);
    }
    state.showUnfollowDialog = false;
  }

  async function openChromeDownload() {
    try {
      await openUrl(CHROME_DOWNLOAD_URL);
      state.showChromeDialog = false;
    } catch (error) {
      console.error('opening the Chrome download page failed:', error);
    }
  }

  // The users and the history tabs show what the store holds when they are opened.
  function openTab(id) {
    state.activeTab = id;
    if (id === 'users') return reloadStoreViews();
    if (id === 'history') return loadHistory();
    return Promise.resolve();
  }

  function changeUsersPage(page) {
    state.usersPage = page;
    return loadUsers();
  }

  function changeHistoryPage(page) {
    state.historyPage = page;
    return loadHistory();
  }

  return {
    state,
    tabs,
    checkPercent: percent,
    showToast,
    start,
    loadChromeInstalled,
    loadChromeRunning,
    loadUserCount,
    loadUncheckedCount,
    loadUsers,
    loadSettings,
    loadHistory,
    handleStartChrome,
    handleStopChrome,
    startCollect,
    stopCollect,
    toggleInactive,
    toggleUnfollowed,
    recheckInactive,
    autoUnfollow,
    startCheck,
    togglePause,
    stopCheck,
    toggleSelectAll,
    batchUnfollow,
    saveSettings,
    changeLanguage,
    confirmCandidate,
    skipCandidate,
    openChromeDownload,
    changeUsersPage,
    changeHistoryPage,
    openTab,
    holdCheckSetting,
  };
}

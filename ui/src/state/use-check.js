import { computed, reactive } from 'vue';
import { invoke } from '../bridge.js';
import { boundCheckSetting, CHECK_SETTING_KEYS, settingText } from '../settings.js';
import { invokeRun, quietly, replyText, sleep, workerMessage } from './commands.js';
import { appendWhenPresent, candidateFields, valueOr } from './payload.js';

export const BATCH_UNFOLLOW_PAUSE_MS = 2000;
export const UNFOLLOWED_PAGE_SIZE = 500;

const UNFOLLOWED_FILTER = { username: null, isInactive: null, unfollowed: true, minFollowers: null, maxFollowers: null };

export function initialCheckSettings() {
  return { months: 6, delayMin: 5, delayMax: 10, batchSize: 50, restMinutes: 15 };
}

export function checkPercent(progress) {
  const current = Number(progress?.current);
  const total = Number(progress?.total);
  if (!Number.isFinite(total) || total <= 0 || !Number.isFinite(current)) return 0;
  return Math.min(100, Math.max(0, Math.round((current / total) * 100)));
}

// Every account the store holds as unfollowed, whichever run unfollowed it; with a name, those
// whose names hold it.
async function storeUnfollowed(username = null) {
  const filter = { ...UNFOLLOWED_FILTER, username };
  const total = await invoke('get_user_count_filtered', filter);
  const usernames = new Set();
  for (let page = 1; (page - 1) * UNFOLLOWED_PAGE_SIZE < total; page += 1) {
    const rows = await invoke('get_users_filtered', { ...filter, page, pageSize: UNFOLLOWED_PAGE_SIZE });
    for (const row of rows) if (row.unfollowed === true) usernames.add(row.username);
    if (rows.length < UNFOLLOWED_PAGE_SIZE) break;
  }
  return usernames;
}

// The check tab: its settings, the run and its progress, the accounts it found inactive,
// and the question the worker asks before each unfollow.
export function useCheck(shared) {
  const { t, showToast } = shared;
  const state = reactive({
    checking: false,
    checkPaused: false,
    batchUnfollowing: false,
    // The accounts listed that are still followed; one in a batch that is under way may be unfollowed.
    inactiveFound: computed(() => state.inactiveCandidates.filter((candidate) => !candidate.unfollowed).length),
    checkLog: [],
    checkSettings: initialCheckSettings(),
    checkProgress: { current: 0, total: 0 },
    inactiveCandidates: [],
    showUnfollowDialog: false,
    unfollowCandidate: { username: '', followers_count: 0, last_post_at: '', last_reply_at: '' },
  });
  const percent = computed(() => checkPercent(state.checkProgress));

  function setCheckSetting(field, value) {
    state.checkSettings[field] = value;
  }

  // A typed value is held to its bounds; one that reads as no number leaves the field as it was.
  function holdCheckSetting(field, typed) {
    const value = boundCheckSetting(field, typed);
    if (value !== null) state.checkSettings[field] = value;
  }

  // The values held to their bounds, as the controls show them and as they are stored and
  // sent; a value with no number stays null.
  function boundedCheckSettings() {
    for (const field of Object.keys(state.checkSettings)) {
      state.checkSettings[field] = boundCheckSetting(field, state.checkSettings[field]);
    }
    return { ...state.checkSettings };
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

  // Busy at the click, before anything is awaited, until its own reply (see the collect run).
  async function startCheck() {
    if (state.checking) return;
    state.checking = true;
    state.checkPaused = false;
    state.checkLog = [];
    state.checkProgress = { current: 0, total: 0 };
    state.inactiveCandidates = [];
    const { months, delayMin, delayMax, batchSize, restMinutes } = boundedCheckSettings();
    await saveCheckSettings({ months, delayMin, delayMax, batchSize, restMinutes });
    await endCheck(() => invokeRun('run_checker', { months, delayMin, delayMax, batchSize, restMinutes }));
  }

  // `outcome()` gives the run's result or throws its error text.
  async function endCheck(outcome) {
    try {
      const reply = await outcome();
      state.checkLog.push(`${t('toast.checkComplete')}: ${replyText(reply)}`);
      showToast(t('toast.checkComplete'), 'success');
    } catch (error) {
      const text = `${t('toast.checkFailed')}: ${error}`;
      state.checkLog.push(text);
      showToast(text, 'error');
    }
    state.checking = false;
    await shared.reloadStoreViews();
  }

  // A check that an earlier load of the page started: busy, with its Stop, until its end is told.
  function followCheck() {
    state.checking = true;
    state.checkPaused = false;
    return endCheck;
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

  function selectCandidate(candidate, selected) {
    candidate.selected = selected;
  }

  function toggleSelectAll() {
    const allSelected = state.inactiveCandidates.every((candidate) => candidate.selected);
    for (const candidate of state.inactiveCandidates) candidate.selected = !allSelected;
  }

  // The store, not the run's reply or its events, says whether the account was unfollowed: a run can
  // fail after recording one, and its result event can come after the reply.
  async function unfollowFailure(username) {
    let failure;
    try {
      failure = workerMessage(await invoke('unfollow_user', { username }));
    } catch (error) {
      failure = error;
    }
    try {
      return (await storeUnfollowed(username)).has(username) ? null : failure;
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
    await shared.reloadStoreViews();
  }

  // One unfollow of a batch that an earlier load of the page started, the rest of the batch gone
  // with that load: busy until it ends, then the store tells what it did (see unfollowFailure).
  function followUnfollow() {
    state.batchUnfollowing = true;
    return async (outcome) => {
      await quietly('the unfollow under way', outcome);
      state.batchUnfollowing = false;
      await shared.reloadStoreViews();
    };
  }

  function setUnfollowDialogOpen(open) {
    state.showUnfollowDialog = open;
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

  // A check and a recheck report the same accounts: the newest result of each stands, in the
  // place and with the tick its entry had.
  function onUserChecked(payload) {
    shared.state.uncheckedCount = Math.max(0, shared.state.uncheckedCount - 1);
    const fields = candidateFields(payload);
    const index = state.inactiveCandidates.findIndex((candidate) => candidate.username === fields.username);
    if (payload.is_inactive !== true) {
      if (index >= 0) state.inactiveCandidates.splice(index, 1);
    } else if (index >= 0) {
      Object.assign(state.inactiveCandidates[index], fields);
    } else {
      state.inactiveCandidates.push({ ...fields, selected: true, unfollowed: false });
    }
  }

  // After any run: the accounts it unfollowed leave the list.
  const dropUnfollowed = () =>
    quietly('dropUnfollowed', async () => {
      if (state.inactiveCandidates.length === 0) return;
      const unfollowed = await storeUnfollowed();
      state.inactiveCandidates = state.inactiveCandidates.filter((candidate) => !unfollowed.has(candidate.username));
    });

  function onUnfollowConfirm(payload) {
    state.unfollowCandidate = candidateFields(payload);
    state.showUnfollowDialog = true;
  }

  function onCheckerPaused(payload) {
    appendWhenPresent(state.checkLog, payload.message);
    state.checkPaused = true;
  }

  function onCheckerProgress(payload) {
    state.checkProgress = { current: valueOr(payload.current, 0), total: valueOr(payload.total, 0) };
  }

  return {
    state,
    checkPercent: percent,
    setCheckSetting,
    holdCheckSetting,
    boundedCheckSettings,
    startCheck,
    followCheck,
    togglePause,
    stopCheck,
    selectCandidate,
    toggleSelectAll,
    batchUnfollow,
    followUnfollow,
    setUnfollowDialogOpen,
    confirmCandidate,
    skipCandidate,
    onCheckerLog: (payload) => appendWhenPresent(state.checkLog, payload.message),
    onCheckerProgress,
    onCheckerPaused,
    onUserChecked,
    dropUnfollowed,
    onUnfollowConfirm,
  };
}

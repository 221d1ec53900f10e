import { reactive } from 'vue';
import { invoke } from '../bridge.js';
import { invokeRun, quietly, replyText } from './commands.js';
import { appendWhenPresent } from './payload.js';

export const USERS_PAGE_SIZE = 50;

// The users tab: the store's accounts page by page, their flags, and the runs over the
// accounts found inactive. `boundedCheckSettings()` gives the check tab's values in bounds.
export function useUsers(shared, { boundedCheckSettings }) {
  const { t, showToast, confirm } = shared;
  const state = reactive({
    rechecking: false,
    autoUnfollowing: false,
    filteredCount: 0,
    userRows: [],
    usersPage: 1,
    usersPageSize: USERS_PAGE_SIZE,
    userFilter: { username: '', isInactive: null, unfollowed: null },
    actionLog: [],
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
  shared.addStoreView(loadUsers);

  function setFilter(field, value) {
    state.userFilter[field] = value;
  }

  function changeUsersPage(page) {
    state.usersPage = page;
    return loadUsers();
  }

  function clearActionLog() {
    state.actionLog = [];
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
  // It is busy from the click, before the question is answered.
  async function confirmedRun(run) {
    const { question, title, busy, startingText, command, args } = run;
    if (state[busy]) return;
    state[busy] = true;
    if (!(await confirm(t(question), t(title)))) {
      state[busy] = false;
      return;
    }
    showToast(t(startingText), 'info');
    await endConfirmedRun(run, () => invokeRun(command, args()));
  }

  // `outcome()` gives the run's result or throws its error text.
  async function endConfirmedRun({ busy, completeText, failedText }, outcome) {
    try {
      const reply = await outcome();
      showToast(`${t(completeText)}: ${replyText(reply)}`, 'success');
    } catch (error) {
      showToast(`${t(failedText)}: ${error}`, 'error');
    }
    state[busy] = false;
    await shared.reloadStoreViews();
  }

  // A run that an earlier load of the page started: busy until its end is told.
  function followConfirmedRun(run) {
    state[run.busy] = true;
    return (outcome) => endConfirmedRun(run, outcome);
  }

  const recheckRun = {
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
  };

  const autoUnfollowRun = {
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
  };

  return {
    state,
    loadUsers,
    setFilter,
    changeUsersPage,
    clearActionLog,
    toggleInactive,
    toggleUnfollowed,
    recheckInactive: () => confirmedRun(recheckRun),
    autoUnfollow: () => confirmedRun(autoUnfollowRun),
    followRecheck: () => followConfirmedRun(recheckRun),
    followAutoUnfollow: () => followConfirmedRun(autoUnfollowRun),
    onActionLog: (payload) => appendWhenPresent(state.actionLog, payload.message),
    onActionError: (payload) => appendWhenPresent(state.actionLog, payload.message, '[ERROR] '),
    onUnfollowResult: (payload) => appendWhenPresent(state.actionLog, payload.message, '[RESULT] '),
  };
}

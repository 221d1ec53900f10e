import { reactive } from 'vue';
import { invoke } from '../bridge.js';
import { invokeRun, replyText } from './commands.js';
import { appendWhenPresent } from './payload.js';

// The collect box as the user means it: "@me" and " me " both name the account me.
export function collectHandle(typed) {
  const handle = typed.trim().replace(/^@/, '');
  return handle === '' ? null : handle;
}

export function useCollect(shared) {
  const { t, showToast } = shared;
  const state = reactive({ collecting: false, collectedCount: 0, collectLog: [], collectUsername: '' });

  function setUsername(typed) {
    state.collectUsername = typed;
  }

  // The run is marked busy at the click, before anything is awaited, and stays busy until
  // its own reply: a second click, or a click after Stop, would start a second worker.
  async function startCollect() {
    if (state.collecting) return;
    state.collecting = true;
    state.collectedCount = 0;
    state.collectLog = [];
    await endCollect(() => invokeRun('run_collector', { username: collectHandle(state.collectUsername) }));
  }

  // `outcome()` gives the run's result or throws its error text.
  async function endCollect(outcome) {
    try {
      const reply = await outcome();
      state.collectLog.push(`${t('toast.collectionComplete')}: ${replyText(reply)}`);
      showToast(t('toast.collectionComplete'), 'success');
    } catch (error) {
      const text = `${t('toast.collectionFailed')}: ${error}`;
      state.collectLog.push(text);
      showToast(text, 'error');
    }
    state.collecting = false;
    await shared.reloadStoreViews();
  }

  // A collection that an earlier load of the page started: busy until its end is told.
  function followCollect() {
    state.collecting = true;
    return endCollect;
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

  return {
    state,
    setUsername,
    startCollect,
    followCollect,
    stopCollect,
    onCollectorLog: (payload) => appendWhenPresent(state.collectLog, payload.message),
    onUserCollected: () => (state.collectedCount += 1),
  };
}

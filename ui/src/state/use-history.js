import { reactive } from 'vue';
import { invoke } from '../bridge.js';
import { quietly } from './commands.js';

export const HISTORY_PAGE_SIZE = 20;

export function useHistory() {
  const state = reactive({ historyLogs: [], historyPage: 1, historyPageSize: HISTORY_PAGE_SIZE, historyTotal: 0 });

  const loadHistory = () =>
    quietly('loadHistory', async () => {
      const reply = await invoke('get_unfollow_history', { page: state.historyPage, pageSize: state.historyPageSize });
      state.historyLogs = reply?.logs ?? [];
      state.historyTotal = reply?.total ?? 0;
    });

  function changeHistoryPage(page) {
    state.historyPage = page;
    return loadHistory();
  }

  return { state, loadHistory, changeHistoryPage };
}

import { computed, reactive } from 'vue';
import { invoke, listen } from '../bridge.js';
import { endedRun, quietly } from './commands.js';
import { createSharedState } from './shared.js';
import { useCheck } from './use-check.js';
import { useCollect } from './use-collect.js';
import { useHistory } from './use-history.js';
import { useSettings } from './use-settings.js';
import { useUsers } from './use-users.js';

const TAB_ICONS = [
  ['collect', '📋'],
  ['users', '👥'],
  ['check', '🔍'],
  ['history', '📜'],
  ['settings', '⚙️'],
];

// The page: the shared state, one composable per tab, the open tab, the start-up loads and
// where each worker event goes. `t` and `locale` come from the catalogue,
// `confirm(message, title)` resolves true or false, `storage` keeps the language.
export function usePage({ t, locale, confirm, storage }) {
  const shared = createSharedState({ t, confirm });
  const collect = useCollect(shared);
  const check = useCheck(shared);
  const users = useUsers(shared, { boundedCheckSettings: check.boundedCheckSettings });
  // After the users page, so that a run's reload reads the counts and the page first.
  shared.addStoreView(check.dropUnfollowed);
  const history = useHistory();
  const settings = useSettings(shared, { locale, storage, checkSettings: check.state.checkSettings });
  const state = reactive({ activeTab: 'collect' });

  const tabs = computed(() => TAB_ICONS.map(([id, icon]) => ({ id, name: t(`tabs.${id}`), icon })));

  const eventEffects = [
    ['collector-log', [collect.onCollectorLog]],
    ['user-collected', [collect.onUserCollected]],
    ['checker-log', [check.onCheckerLog]],
    ['checker-progress', [check.onCheckerProgress]],
    ['checker-paused', [check.onCheckerPaused]],
    ['user-checked', [check.onUserChecked]],
    ['unfollow-confirm', [check.onUnfollowConfirm]],
    ['action-log', [users.onActionLog]],
    ['action-error', [users.onActionError]],
    ['unfollow-result', [users.onUnfollowResult]],
    ['task-ended', [onTaskEnded]],
  ];

  // A run under way when the page loads was started by an earlier load, which its command's
  // reply went to; this page follows it by the commands' names and hears its end as task-ended.
  const followers = {
    run_collector: collect.followCollect,
    run_checker: check.followCheck,
    unfollow_user: check.followUnfollow,
    run_recheck_inactive: users.followRecheck,
    run_auto_unfollow: users.followAutoUnfollow,
  };
  let followed = null;
  // The runs that ended while the page asked which one is under way: the answer may name one of them.
  let endedWhileAsking = null;

  function onTaskEnded(payload) {
    endedWhileAsking?.set(payload.id, payload);
    if (followed === null || payload.id !== followed.id) return;
    const { end } = followed;
    followed = null;
    end(() => endedRun(payload));
  }

  async function followRunUnderWay() {
    const ended = new Map();
    endedWhileAsking = ended;
    let run = null;
    await quietly('followRunUnderWay', async () => {
      run = await invoke('get_running_task', {});
    });
    endedWhileAsking = null;
    const follow = followers[run?.command];
    if (!follow) return;
    const end = follow();
    if (ended.has(run.id)) await end(() => endedRun(ended.get(run.id)));
    else followed = { id: run.id, end };
  }

  function registerListeners() {
    for (const [event, effects] of eventEffects) {
      listen(event, ({ payload }) => {
        for (const effect of effects) effect(payload ?? {});
      }).catch((error) => console.error(`listening to ${event} failed:`, error));
    }
  }

  async function start() {
    await shared.loadChromeInstalled();
    await shared.loadChromeRunning();
    await shared.reloadStoreViews();
    await settings.loadSettings();
    await history.loadHistory();
    registerListeners();
    // Asked once the page listens, so that the end of the run it names cannot pass unheard.
    await followRunUnderWay();
  }

  // The users and the history tabs show what the store holds when they are opened.
  function openTab(id) {
    state.activeTab = id;
    if (id === 'users') return shared.reloadStoreViews();
    if (id === 'history') return history.loadHistory();
    return Promise.resolve();
  }

  return { state, tabs, shared, collect, users, check, history, settings, start, openTab };
}

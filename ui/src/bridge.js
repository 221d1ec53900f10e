// The page's only way to the desktop program. The shell answers invocations on the
// "corvane" script-message handler and delivers events through window.__corvaneEmit.

const listeners = new Map();

window.__corvaneEmit = (event, payload) => {
  for (const handler of listeners.get(event) ?? []) handler({ event, payload });
};

function channel() {
  const handler = window.webkit?.messageHandlers?.corvane;
  if (!handler) throw new Error('the desktop bridge is not available');
  return handler;
}

async function post(message) {
  try {
    return await channel().postMessage(message);
  } catch (error) {
    // A command's error is its text, as the back end wrote it.
    throw error instanceof Error ? error.message : error;
  }
}

export async function invoke(name, args = {}) {
  const reply = await post({ kind: 'invoke', name, args: JSON.stringify(args) });
  return JSON.parse(reply);
}

export async function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, []);
  listeners.get(event).push(handler);
  return () => {
    const handlers = listeners.get(event) ?? [];
    const index = handlers.indexOf(handler);
    if (index >= 0) handlers.splice(index, 1);
  };
}

export async function openUrl(url) {
  await post({ kind: 'open-url', url });
}

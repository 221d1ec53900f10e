import { vi } from 'vitest';

// What the fake desktop side answers, records and delivers. A reply is a value, or a
// function of the arguments that returns a value or throws the command's error text.
export function createFakeBackend() {
  return {
    calls: [],
    replies: {},
    handlers: new Map(),
    opened: [],
    openFailure: null,
    reset() {
      this.calls = [];
      this.replies = {};
      this.handlers = new Map();
      this.opened = [];
      this.openFailure = null;
    },
    names() {
      return this.calls.map(([name]) => name);
    },
    callsOf(name) {
      return this.calls.filter(([called]) => called === name).map(([, args]) => args);
    },
    emit(event, payload) {
      for (const handler of this.handlers.get(event) ?? []) handler({ event, payload });
    },
  };
}

export function fakeBridgeModule(backend) {
  return {
    invoke: vi.fn(async (name, args = {}) => {
      backend.calls.push([name, structuredClone(args)]);
      const reply = backend.replies[name];
      return typeof reply === 'function' ? reply(args) : (reply ?? null);
    }),
    listen: vi.fn(async (event, handler) => {
      if (!backend.handlers.has(event)) backend.handlers.set(event, []);
      backend.handlers.get(event).push(handler);
      return () => {};
    }),
    openUrl: vi.fn(async (url) => {
      if (backend.openFailure) throw backend.openFailure;
      backend.opened.push(url);
    }),
  };
}

export function memoryStorage(initial = {}) {
  const values = new Map(Object.entries(initial));
  return {
    values,
    getItem: (key) => (values.has(key) ? values.get(key) : null),
    setItem: (key, value) => values.set(key, String(value)),
  };
}

// One fake for a test file; its module replaces the bridge through vi.mock.
export const backend = createFakeBackend();
export const bridgeModule = fakeBridgeModule(backend);

import { createCatalogue } from '../src/i18n.js';
import { createAppState } from '../src/app-state.js';
import { memoryStorage } from './fake-bridge.js';

export function createTestApp({ language = 'en-US', confirmAnswer = true, storage = memoryStorage() } = {}) {
  const catalogue = createCatalogue(language);
  const questions = [];
  const confirm = async (message, title) => {
    questions.push({ message, title });
    return confirmAnswer;
  };
  const app = createAppState({ t: catalogue.global.t, locale: catalogue.global.locale, confirm, storage });
  return { app, state: app.state, catalogue, questions, storage };
}

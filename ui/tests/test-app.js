import { createCatalogue } from '../src/i18n.js';
import { usePage } from '../src/state/use-page.js';
import { memoryStorage } from './fake-bridge.js';

export function createTestApp({ language = 'en-US', confirmAnswer = true, storage = memoryStorage() } = {}) {
  const catalogue = createCatalogue(language);
  const questions = [];
  const confirm = async (message, title) => {
    questions.push({ message, title });
    return confirmAnswer;
  };
  const page = usePage({ t: catalogue.global.t, locale: catalogue.global.locale, confirm, storage });
  const { shared, collect, users, check, history, settings } = page;
  return { page, shared, collect, users, check, history, settings, catalogue, questions, storage };
}

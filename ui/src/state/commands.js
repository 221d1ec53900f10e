import { invoke } from '../bridge.js';
import { isPresent } from './payload.js';

export const replyText = (reply) => JSON.stringify(reply);

export const workerMessage = (reply) => (isPresent(reply?.message) ? String(reply.message) : replyText(reply));

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A worker run that never reached the site, was stopped or failed inside still ends
// with status 0 and a result whose success is false, so its command resolves. The page
// shows such a run as failed, with the worker's message as the error.
export async function invokeRun(command, args) {
  const reply = await invoke(command, args);
  if (reply?.success === false) throw workerMessage(reply);
  return reply;
}

// A load whose failure the page shows nowhere but in the console.
export async function quietly(name, load) {
  try {
    await load();
  } catch (error) {
    console.error(`${name} failed:`, error);
  }
}

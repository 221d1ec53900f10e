import { invoke } from '../bridge.js';
import { isPresent } from './payload.js';

export const replyText = (reply) => JSON.stringify(reply);

export const workerMessage = (reply) => (isPresent(reply?.message) ? String(reply.message) : replyText(reply));

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A worker run that never reached the site, was stopped or failed inside still ends
// with status 0 and a result whose success is false, so its command resolves. The page
// shows such a run as failed, with the worker's message as the error.
function runReply(reply) {
  if (reply?.success === false) throw workerMessage(reply);
  return reply;
}

export async function invokeRun(command, args) {
  return runReply(await invoke(command, args));
}

// The end of a run as the task-ended event tells it, read as the run's own reply would be: its
// result, or its command's error text thrown.
export function endedRun(payload) {
  if (payload.error !== undefined) throw payload.error;
  return runReply(payload.result);
}

// A load whose failure the page shows nowhere but in the console.
export async function quietly(name, load) {
  try {
    await load();
  } catch (error) {
    console.error(`${name} failed:`, error);
  }
}

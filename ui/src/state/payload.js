// Event payload values that are missing, null or empty count as absent.
export const isPresent = (value) => value !== undefined && value !== null && value !== '';
export const valueOr = (value, fallback) => (isPresent(value) ? value : fallback);

export function appendWhenPresent(log, message, prefix = '') {
  if (isPresent(message)) log.push(`${prefix}${message}`);
}

// The account fields that the check events carry, with what an absent field shows as.
export function candidateFields(payload) {
  return {
    username: valueOr(payload.username, ''),
    followers_count: valueOr(payload.followers_count, 0),
    last_post_at: valueOr(payload.last_post_at, ''),
    last_reply_at: valueOr(payload.last_reply_at, ''),
  };
}

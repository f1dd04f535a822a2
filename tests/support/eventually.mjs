// Assertions on a state that an action changes a moment later (a list redrawn, a call answered, a
// screen shown). Each one reads the state again until it holds, and only when the time runs out
// fails with the last reading, so a loaded machine makes a test slower, never red.
import assert from "node:assert/strict";

const TIMEOUT_MS = 10000;
const INTERVAL_MS = 25;

async function poll(read, check, timeout) {
  const deadline = Date.now() + timeout;
  for (;;) {
    let failure;
    try {
      check(await read());
      return;
    } catch (error) {
      failure = error;
    }
    if (Date.now() > deadline) throw failure;
    await new Promise((resolve) => setTimeout(resolve, INTERVAL_MS));
  }
}

/** Waits until `read()` deep-equals `expected` (strictly); fails with the last reading. */
export function eventually(read, expected, message, { timeout = TIMEOUT_MS } = {}) {
  return poll(read, (value) => assert.deepStrictEqual(value, expected, message), timeout);
}

/** Waits until `read()` matches `pattern`. */
export function eventuallyMatches(read, pattern, message, { timeout = TIMEOUT_MS } = {}) {
  return poll(read, (value) => assert.match(value, pattern, message), timeout);
}

/** Waits until `read()` is truthy. */
export function eventuallyOk(read, message, { timeout = TIMEOUT_MS } = {}) {
  return poll(read, (value) => assert.ok(value, message), timeout);
}

// Waiting for what the program does in its own time: a condition asked again until it holds.

/**
 * Asks `condition` every `every` ms until it gives a truthy value, and gives that value; past `timeout` ms it
 * throws, naming `what` it waited for.
 */
export async function waitUntil(what, condition, timeout = 10000, every = 50) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((done) => setTimeout(done, every));
  }
}

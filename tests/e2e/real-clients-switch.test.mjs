// OpenCode, Pi and OpenClaw, each in a fresh home configured only by the files a plain switch wrote, complete
// a turn with two tool calls at once against the strict fake provider, in each of the four provider formats:
// what Quilvane writes into their files is proven by the tools themselves.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { FakeProvider, FINAL_ANSWER } from "./support/fake-provider.mjs";
import { addProvider, KEY, MARKER, runClient, SECOND_MARKER, withDriver } from "./support/real-clients.mjs";

const cells = [];
for (const app of ["opencode", "pi", "openclaw"]) {
  for (const format of ["chat", "responses", "anthropic", "gemini"]) cells.push({ app, format });
}

// Each cell has its own home, driver and provider, so they run side by side.
describe("the additive tools after a plain switch", { concurrency: 4 }, () => {
  for (const { app, format } of cells) {
    test(`${app} completes two parallel tool calls against the strict ${format} provider`, async () => {
      const provider = await FakeProvider.start({ key: KEY, parallel: true, harsh: true });
      try {
        await withDriver(async (driver) => {
          await addProvider(driver, app, "fake", provider.url, { apiFormat: format });
          await driver.call("switch_provider", { app, id: "fake" });
          const run = await runClient(app, driver.home, [provider], "Read marker.txt and second.txt, both at once.");
          const detail = `${run.stdout}\n${run.stderr}\n${JSON.stringify(provider.requests.map(({ path, status, answered }) => ({ path, status, answered })))}`;
          assert.equal(run.code, 0, detail);
          assert.ok(run.stdout.includes(FINAL_ANSWER), detail);
          const served = provider.served(format);
          assert.ok(served.length > 0 && served.length === provider.requests.length, detail);
          const last = served.at(-1);
          assert.equal(last.callCount, 2, detail);
          assert.equal(last.toolResults.length, 2, detail);
          assert.ok(last.toolResults.some((text) => text.includes(MARKER)), detail);
          assert.ok(last.toolResults.some((text) => text.includes(SECOND_MARKER)), detail);
        });
      } finally {
        await provider.close();
      }
    });
  }
});

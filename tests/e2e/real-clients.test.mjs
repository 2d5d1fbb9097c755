// The real Claude Code, Codex and Gemini CLI, each in a fresh home configured only by the files Quilvane
// wrote, complete a turn with one tool call against the fake provider: after a plain switch, and with the
// first provider down so that the second serves. Under takeover, every format pair runs against the strict
// provider: two calls at once after a 429, and streams broken off halfway that the client must retry; and
// each broken answer of a first provider leads the client to the second.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { requireProxy } from "./support/driver.mjs";
import { FakeProvider, FINAL_ANSWER } from "./support/fake-provider.mjs";
import { addProvider, KEY, MARKER, runClient, SECOND_MARKER, startClient, takeOver, withDriver } from "./support/real-clients.mjs";

/** Asks for two reads in one turn: a tool call each, which a strict provider checks. */
const BOTH_AT_ONCE = "Read marker.txt and second.txt, both at once, then say what they hold.";

/** The app's provider "fake" at the fake provider, in `apiFormat`, current and taken over by the proxy. */
async function takeOverWithFake(driver, app, provider, apiFormat) {
  await addProvider(driver, app, "fake", provider.url, { apiFormat });
  await driver.call("switch_provider", { app, id: "fake" });
  await takeOver(driver, app);
}

await requireProxy(["set_proxy_takeover_for_app", "update_proxy_config", "set_auto_failover_enabled", "start_proxy_server"]);

/** The turn went round: a tool call was asked for, the tool read the marker, and the answer came out. */
function assertTurn(run, provider, format) {
  const detail = `${run.stdout}\n${run.stderr}\n${JSON.stringify(provider.requests.map(({ path, status, answered }) => ({ path, status, answered })))}`;
  assert.equal(run.code, 0, detail);
  assert.ok(run.stdout.includes(FINAL_ANSWER), detail);
  const served = provider.served(format);
  assert.ok(served.some((r) => r.answered === "call"), `no tool call asked in ${format}: ${detail}`);
  assert.ok(
    served.some((r) => r.toolResults?.some((result) => result.includes(MARKER))),
    `no tool result with the marker reached the provider: ${detail}`,
  );
}

const clientFormat = { claude: "anthropic", codex: "responses", gemini: "gemini" };

for (const app of Object.keys(clientFormat)) {
  test(`${app} completes a tool turn after a plain switch, with no proxy`, async () => {
    const provider = await FakeProvider.start({ key: KEY });
    try {
      await withDriver(async (driver) => {
        await addProvider(driver, app, "fake", provider.url);
        await driver.call("switch_provider", { app, id: "fake" });
        assertTurn(await runClient(app, driver.home, [provider]), provider, clientFormat[app]);
      });
    } finally {
      await provider.close();
    }
  });
}

test("a wrong key is refused by the provider and the client reports the failure", async () => {
  const provider = await FakeProvider.start({ key: KEY });
  try {
    await withDriver(async (driver) => {
      await addProvider(driver, "codex", "wrong", provider.url, { key: "sk-e2e-wrong-key" });
      await driver.call("switch_provider", { app: "codex", id: "wrong" });
      const run = await runClient("codex", driver.home, [provider]);
      assert.equal(run.code, 1, run.stderr);
      assert.match(run.stderr, /401|Unauthorized|Invalid API key/i);
      assert.ok(!run.stdout.includes(FINAL_ANSWER));
      assert.ok(provider.requests.length > 0 && provider.requests.every((r) => r.status === 401));
    });
  } finally {
    await provider.close();
  }
});

// The live files under takeover name the proxy and a placeholder, never the provider's key.
function assertLivePointsAtProxy(home, app) {
  const live = {
    claude: [".claude/settings.json"],
    codex: [".codex/config.toml", ".codex/auth.json"],
    gemini: [".gemini/.env", ".gemini/settings.json"],
  }[app].filter((path) => existsSync(join(home, path))).map((path) => readFileSync(join(home, path), "utf8")).join("\n");
  assert.ok(!live.includes(KEY), `the provider's key is in ${app}'s live files under takeover`);
  assert.match(live, /127\.0\.0\.1:\d+/);
}

const takeovers = [
  { app: "claude", apiFormat: undefined, format: "anthropic" },
  { app: "claude", apiFormat: "openai_chat", format: "chat" },
  { app: "claude", apiFormat: "openai_responses", format: "responses" },
  { app: "claude", apiFormat: "gemini_native", format: "gemini" },
  { app: "codex", apiFormat: undefined, format: "responses" },
  { app: "codex", apiFormat: "openai_chat", format: "chat" },
  { app: "codex", apiFormat: "anthropic", format: "anthropic" },
  { app: "gemini", apiFormat: undefined, format: "gemini" },
];

/** The request log's rows, oldest first. */
async function rows(driver) {
  const page = await driver.call("get_request_logs", { filters: {}, page: 0, pageSize: 100 });
  return page.data.reverse();
}

/**
 * Under takeover against the strict provider: the two calls asked for at once each ran once and both results
 * came back, the final text is exact, and the log has one row for each request the provider received, with
 * the counts the provider sent in that answer and the status of each failure.
 */
async function assertStrictTurn(driver, run, provider, format) {
  const detail = `${run.stdout}\n${run.stderr}\n${JSON.stringify(provider.requests.map(({ path, status, answered, fault }) => ({ path, status, answered, fault })))}`;
  assert.equal(run.code, 0, detail);
  assert.equal(run.stdout.trim().split("\n").at(-1).trim(), FINAL_ANSWER, detail);
  const served = provider.served(format);
  const last = served.at(-1);
  const calls = readers(last);
  assert.equal(calls.results.length, 2, `results in the last request: ${detail}`);
  assert.ok(calls.results.some((text) => text.includes(MARKER)) && calls.results.some((text) => text.includes(SECOND_MARKER)), detail);
  assert.equal(calls.calls, 2, `each call once in the history: ${detail}`);
  const model = provider.requests.filter((r) => r.format && r.format !== "models");
  const logged = await rows(driver);
  assert.equal(logged.length, model.length, `${JSON.stringify(logged.map((r) => [r.statusCode, r.errorMessage]))}\n${detail}`);
  for (const [n, request] of model.entries()) {
    const row = logged[n];
    if (request.status === 200) {
      assert.equal(row.statusCode, 200, JSON.stringify(row));
      assert.deepEqual([row.inputTokens, row.outputTokens], [request.usage.input, request.usage.output], JSON.stringify(row));
      assert.notEqual(row.durationMs, null);
    } else {
      assert.notEqual(row.statusCode, 200, JSON.stringify(row));
    }
  }
}

/** The calls and results of the last request the provider was sent. */
function readers(request) {
  return {
    calls: request.callCount,
    results: request.toolResults,
  };
}

// The cells are independent (a home, a driver, a proxy port and a provider each), so they run side by side.
describe("the takeover matrix against the strict provider", { concurrency: 4 }, () => {
  for (const { app, apiFormat, format } of takeovers) {
    test(
      `${app} under takeover completes two parallel tool calls against the strict ${format} provider, after a 429`,
      async () => {
        const provider = await FakeProvider.start({ key: KEY, parallel: true, harsh: true, faults: ["429"] });
        try {
          await withDriver(async (driver) => {
            await takeOverWithFake(driver, app, provider, apiFormat);
            assertLivePointsAtProxy(driver.home, app);
            const run = await runClient(app, driver.home, [provider], BOTH_AT_ONCE);
            await assertStrictTurn(driver, run, provider, format);
            assert.equal(provider.requests.find((r) => r.fault)?.status, 429);
            assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: false }), { warnings: [] });
          });
        } finally {
          await provider.close();
        }
      },
    );
  }
});

// A stream the provider breaks off halfway reaches the client as a failure it retries: a cut connection
// where nothing is converted, an error event of a type the client knows where it is.
describe("broken streams", { concurrency: 3 }, () => {
  for (const { app, apiFormat, format } of [
    { app: "claude", apiFormat: "openai_chat", format: "chat" },
    { app: "claude", apiFormat: undefined, format: "anthropic" },
    { app: "codex", apiFormat: "anthropic", format: "anthropic" },
  ]) {
    test(`${app} under takeover retries a ${format} stream broken off halfway`, async () => {
      const provider = await FakeProvider.start({ key: KEY, parallel: true, harsh: true, faults: ["break"] });
      try {
        await withDriver(async (driver) => {
          await takeOverWithFake(driver, app, provider, apiFormat);
          const run = await runClient(app, driver.home, [provider], BOTH_AT_ONCE);
          await assertStrictTurn(driver, run, provider, format);
          const broken = (await rows(driver))[provider.requests.findIndex((r) => r.fault === "break")];
          assert.equal(broken.statusCode, 502, JSON.stringify(broken));
          assert.match(broken.errorMessage, /上游流中断/);
        });
      } finally {
        await provider.close();
      }
    });
  }
});

// With failover off the head of a stream goes to the client as soon as the provider's, before its body shows
// what it is: a 200 whose body is then no stream (its head and then silence past the first-byte limit, a
// page, the format's error object or a line of text under the event-stream label, a connection dropped)
// reaches the client as an error of its own format with the status it would have had, which the client
// retries as it would that status; the row has it, and the turn completes on the retry.
describe("a 200 whose body is no stream, with failover off", { concurrency: 3 }, () => {
  const shapes = { stalled: 504, page: 502, "labelled-error": 502, "labelled-text": 502, dropped: 502 };
  // OpenCode speaks to the proxy's Chat route, whose app's provider is of that format too.
  for (const { client, app, format, apiFormat } of [
    { client: "gemini", app: "gemini", format: "gemini" },
    { client: "codex", app: "codex", format: "responses" },
    { client: "opencode", app: "codex", format: "chat", apiFormat: "openai_chat" },
  ]) {
    for (const [fault, status] of Object.entries(shapes)) {
      test(`${client} retries a provider's 200 that is ${fault}`, async () => {
        const provider = await FakeProvider.start({ key: KEY, parallel: true, harsh: true, faults: [fault], faultsOnTurns: true });
        try {
          await withDriver(async (driver) => {
            await takeOverWithFake(driver, app, provider, apiFormat);
            const config = await driver.call("get_proxy_config_for_app", { appType: app });
            assert.equal(config.autoFailoverEnabled, false);
            await driver.call("update_proxy_config_for_app", { config: { ...config, streamingFirstByteTimeout: 3, streamingIdleTimeout: 3 } });
            if (client !== app) {
              const { port } = await driver.call("get_proxy_status");
              await addProvider(driver, client, "fake", `http://127.0.0.1:${port}`, { apiFormat: format, key: "PROXY_MANAGED" });
              await driver.call("switch_provider", { app: client, id: "fake" });
            }
            const run = await runClient(client, driver.home, [provider], BOTH_AT_ONCE);
            const asked = provider.requests.filter((r) => r.format && r.format !== "models");
            const detail = `${run.stdout}\n${run.stderr}\n${JSON.stringify(asked.map(({ path, status }) => ({ path, status })))}`;
            assert.equal(asked.filter((r) => r.status === fault).length, 1, detail);
            assert.equal(run.code, 0, detail);
            assert.equal(run.stdout.trim().split("\n").at(-1).trim(), FINAL_ANSWER, detail);
            const results = readers(provider.served(format).at(-1)).results;
            assert.ok(results.some((text) => text.includes(MARKER)) && results.some((text) => text.includes(SECOND_MARKER)), detail);
            // One row a request, in the order they ended (a client may ask another question beside the
            // turn): the no-stream one with the status it would have had, every other a 200.
            const logged = (await rows(driver)).map((row) => row.statusCode).sort();
            assert.deepEqual(logged, asked.map((r) => (r.status === fault ? status : 200)).sort(), detail);
          });
        } finally {
          await provider.close();
        }
      });
    }
  }
});

// A listen address saved while the proxy runs moves its listener there, and a tool taken over after it is
// pointed where the proxy now listens: the real Claude Code completes its turn through it.
test("claude taken over after a listen address is saved while the proxy runs reaches the proxy", async () => {
  const provider = await FakeProvider.start({ key: KEY });
  try {
    await withDriver(async (driver) => {
      await addProvider(driver, "claude", "fake", provider.url);
      await driver.call("switch_provider", { app: "claude", id: "fake" });
      await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
      await driver.call("start_proxy_server");
      const global = await driver.call("get_global_proxy_config");
      await driver.call("update_global_proxy_config", { config: { ...global, listenAddress: "127.0.0.2" } });
      const status = await driver.call("get_proxy_status");
      assert.equal(status.address, "127.0.0.2");
      assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true }), { warnings: [] });
      const settings = JSON.parse(readFileSync(join(driver.home, ".claude/settings.json"), "utf8"));
      assert.equal(settings.env.ANTHROPIC_BASE_URL, `http://127.0.0.2:${status.port}`);
      assertTurn(await runClient("claude", driver.home, [provider]), provider, "anthropic");
    });
  } finally {
    await provider.close();
  }
});

// A client may hang up as soon as it has the stream's end event (Codex always does), while the provider
// ends its body later: each such answer is a success with the provider's counts, and the import of the
// client's own session log finds every call already recorded.
describe("complete streams whose provider ends its body late", { concurrency: 3 }, () => {
  for (const { app, apiFormat, format } of [
    { app: "codex", apiFormat: undefined, format: "responses" },
    { app: "codex", apiFormat: "anthropic", format: "anthropic" },
    { app: "claude", apiFormat: undefined, format: "anthropic" },
    { app: "claude", apiFormat: "openai_chat", format: "chat" },
    { app: "gemini", apiFormat: undefined, format: "gemini" },
  ]) {
    test(`${app} against a ${format} provider that ends its body 300 ms late logs every answer 200, once`, async () => {
      const provider = await FakeProvider.start({ key: KEY, parallel: true, harsh: true, lateEnd: 300 });
      try {
        await withDriver(async (driver) => {
          await driver.call("save_settings", { settings: { ...(await driver.call("get_settings")), sessionAutoSyncEnabled: false } });
          await takeOverWithFake(driver, app, provider, apiFormat);
          const run = await runClient(app, driver.home, [provider], BOTH_AT_ONCE);
          await assertStrictTurn(driver, run, provider, format);
          const before = await rows(driver);
          assert.ok(before.every((row) => row.statusCode === 200), JSON.stringify(before.map((r) => [r.statusCode, r.errorMessage])));
          const imported = await driver.call("sync_session_usage");
          assert.equal(imported.imported, 0, JSON.stringify(imported));
          // The logs of Claude Code and Codex name every call, and each was found among the rows.
          if (app !== "gemini") assert.ok(imported.skipped >= 1, JSON.stringify(imported));
          assert.equal((await rows(driver)).length, before.length);
        });
      } finally {
        await provider.close();
      }
    });
  }
});

// A stream whose lines end in CR alone is a stream as any other (the vendors' own readers take it so): the
// real Gemini CLI and Claude Code complete their turns through the proxy, every answer a 200 with its counts.
describe("streams whose lines end in CR alone", { concurrency: 2 }, () => {
  for (const { app, format } of [
    { app: "gemini", format: "gemini" },
    { app: "claude", format: "anthropic" },
  ]) {
    test(`${app} under takeover completes its turn against a ${format} provider whose lines end in CR`, async () => {
      const provider = await FakeProvider.start({ key: KEY, parallel: true, crOnly: true });
      try {
        await withDriver(async (driver) => {
          await addProvider(driver, app, "fake", provider.url);
          await driver.call("switch_provider", { app, id: "fake" });
          await takeOver(driver, app);
          const run = await runClient(app, driver.home, [provider], BOTH_AT_ONCE);
          await assertStrictTurn(driver, run, provider, format);
        });
      } finally {
        await provider.close();
      }
    });
  }
});

// A provider whose read that ends the last event goes on with what follows it (a comment and half an event):
// the proxy relays a stream of the client's own format to the end of the last event's blank line, its LF
// included where the read before ended on its CR, and the real clients complete their turns, each answer a
// 200 with its counts.
describe("streams whose last event shares a read with what follows", { concurrency: 2 }, () => {
  // Pi speaks to the proxy's route of its format, whose app's provider is of that format too.
  for (const { client, app, format, apiFormat } of [
    { client: "codex", app: "codex", format: "responses" },
    { client: "gemini", app: "gemini", format: "gemini" },
    { client: "claude", app: "claude", format: "anthropic" },
    { client: "pi", app: "codex", format: "chat", apiFormat: "openai_chat" },
    { client: "pi", app: "gemini", format: "gemini" },
  ]) {
    test(`${client} through the proxy completes its turn against a ${format} provider`, async () => {
      const provider = await FakeProvider.start({ key: KEY, parallel: true, harsh: true, tailAfterEnd: true });
      try {
        await withDriver(async (driver) => {
          await takeOverWithFake(driver, app, provider, apiFormat);
          if (client !== app) {
            const { port } = await driver.call("get_proxy_status");
            await addProvider(driver, client, "fake", `http://127.0.0.1:${port}`, { apiFormat: format, key: "PROXY_MANAGED" });
            await driver.call("switch_provider", { app: client, id: "fake" });
          }
          const run = await runClient(client, driver.home, [provider], BOTH_AT_ONCE);
          await assertStrictTurn(driver, run, provider, format);
        });
      } finally {
        await provider.close();
      }
    });
  }
});

// A Gemini provider that keeps its body open after the chunk with the finish reason: Claude Code has its
// answer at that chunk, not when the idle limit ends the body, and every answer is a 200 with its counts.
test("claude against a gemini provider that keeps its body open past the idle limit has each answer at its end", async () => {
  const provider = await FakeProvider.start({ key: KEY, parallel: true, lateEnd: 6000 });
  try {
    await withDriver(async (driver) => {
      await addProvider(driver, "claude", "fake", provider.url, { apiFormat: "gemini_native" });
      await driver.call("switch_provider", { app: "claude", id: "fake" });
      await takeOver(driver, "claude");
      const config = await driver.call("get_proxy_config_for_app", { appType: "claude" });
      await driver.call("update_proxy_config_for_app", { config: { ...config, streamingIdleTimeout: 2 } });
      const run = await runClient("claude", driver.home, [provider], BOTH_AT_ONCE);
      await assertStrictTurn(driver, run, provider, "gemini");
      assert.ok((await rows(driver)).every((row) => row.statusCode === 200));
    });
  } finally {
    await provider.close();
  }
});

// A provider that holds its body open long after its last event, within the idle limit: the clients that read
// a stream to its close (Claude Code in each format the proxy serves it from, the Gemini CLI) have each
// answer at its end event, so every row is a 200 that took nothing like the provider's late end.
describe("streams whose provider holds its body open after its end", { concurrency: 2 }, () => {
  const lateEnd = 60000;
  for (const { app, apiFormat, format } of [
    { app: "claude", apiFormat: undefined, format: "anthropic" },
    { app: "claude", apiFormat: "openai_chat", format: "chat" },
    { app: "claude", apiFormat: "openai_responses", format: "responses" },
    { app: "claude", apiFormat: "gemini_native", format: "gemini" },
    { app: "gemini", apiFormat: undefined, format: "gemini" },
  ]) {
    test(`${app} against a ${format} provider that ends its body a minute late has each answer at its end`, async () => {
      const provider = await FakeProvider.start({ key: KEY, parallel: true, lateEnd });
      try {
        await withDriver(async (driver) => {
          await takeOverWithFake(driver, app, provider, apiFormat);
          const run = await runClient(app, driver.home, [provider], BOTH_AT_ONCE);
          await assertStrictTurn(driver, run, provider, format);
          const logged = await rows(driver);
          assert.ok(logged.every((row) => row.statusCode === 200 && row.durationMs < lateEnd / 3), JSON.stringify(logged.map((r) => [r.statusCode, r.durationMs])));
        });
      } finally {
        await provider.close();
      }
    });
  }
});

// A Chat provider that writes `"function_call": null` beside each answer (several OpenAI-compatible servers
// do) answers plain text turns: the real Codex completes its tool turn through the proxy.
test("codex under takeover completes a tool turn against a Chat provider that writes a null function_call", async () => {
  const provider = await FakeProvider.start({ key: KEY, harsh: true, nullCall: true });
  try {
    await withDriver(async (driver) => {
      await addProvider(driver, "codex", "fake", provider.url, { apiFormat: "openai_chat" });
      await driver.call("switch_provider", { app: "codex", id: "fake" });
      await takeOver(driver, "codex");
      const run = await runClient("codex", driver.home, [provider], "Read marker.txt and tell me what it says.");
      assertTurn(run, provider, "chat");
      const logged = await rows(driver);
      assert.ok(logged.length >= 2 && logged.every((row) => row.statusCode === 200), JSON.stringify(logged.map((r) => [r.statusCode, r.errorMessage])));
    });
  } finally {
    await provider.close();
  }
});

/** Polls until the log has a failure row, for at most `seconds`: the first one. */
async function firstFailure(driver, seconds) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    const failed = (await rows(driver)).find((row) => row.statusCode !== 200);
    if (failed) return failed;
    await new Promise((done) => setTimeout(done, 100));
  }
  return undefined;
}

// A provider that takes a streamed request and never answers it is given up at the first-byte limit, for
// every tool, however long a whole answer may take (the tools' short questions that do not stream are
// answered).
describe("a provider that never answers a stream", { concurrency: 3 }, () => {
  for (const app of Object.keys(clientFormat)) {
    test(`${app} under takeover gets its 504 at the first-byte limit`, async () => {
      const provider = await FakeProvider.start({ key: KEY, silent: true });
      try {
        await withDriver(async (driver) => {
          await addProvider(driver, app, "fake", provider.url);
          await driver.call("switch_provider", { app, id: "fake" });
          // After the takeover, which gives the app its tool's own limits.
          await takeOver(driver, app);
          const config = await driver.call("get_proxy_config_for_app", { appType: app });
          await driver.call("update_proxy_config_for_app", {
            config: { ...config, streamingFirstByteTimeout: 3, nonStreamingTimeout: 120 },
          });
          const started = Date.now();
          const client = startClient(app, driver.home, [provider]);
          try {
            const row = await firstFailure(driver, 60);
            const waited = Date.now() - started;
            const asked = provider.requests.filter((r) => r.status === "silent");
            assert.ok(row, `no row; the provider was asked ${asked.length} times`);
            assert.equal(row.statusCode, 504, JSON.stringify(row));
            assert.ok(asked.length >= 1 && asked[0].stream, JSON.stringify(asked.map(({ path, stream }) => ({ path, stream }))));
            assert.ok(row.durationMs >= 2500 && row.durationMs < 10000, JSON.stringify(row));
            assert.ok(waited < 60000, `the first row came after ${waited} ms`);
          } finally {
            client.stop();
            await client.done;
          }
        });
      } finally {
        await provider.close();
      }
    });
  }
});

for (const app of Object.keys(clientFormat)) {
  test(`${app} under takeover is served by the second provider when the first is down`, async () => {
    const down = await FakeProvider.start({ key: KEY, failWith: 503 });
    const up = await FakeProvider.start({ key: KEY });
    try {
      await withDriver(async (driver) => {
        await queueOfTwo(driver, app, down, up);
        assertTurn(await runClient(app, driver.home, [down, up]), up, clientFormat[app]);
        assert.ok(down.requests.some((r) => r.status === 503), "the first provider was tried");
      });
    } finally {
      await Promise.all([down.close(), up.close()]);
    }
  });
}

// A first provider whose every answer is broken: a 200 that is no answer fails over before the client has a
// head, and a stream cut after its head counts against the provider, so that the client's retry goes to the
// second. Each time the client ends its turn with the second provider's answer, and the first is counted.
describe("broken answers fail over to the second provider", { concurrency: 3 }, () => {
  for (const app of Object.keys(clientFormat)) {
    for (const fault of ["text", "not-json", "error-object", "cut"]) {
      test(`${app} under takeover passes a first provider that answers ${fault}`, async () => {
        const broken = await FakeProvider.start({ key: KEY, harsh: true, faults: Array(20).fill(fault) });
        const good = await FakeProvider.start({ key: KEY });
        try {
          await withDriver(async (driver) => {
            // One failure is enough for the breaker to send the next request to the second.
            await queueOfTwo(driver, app, broken, good, {});
            let run = await runClient(app, driver.home, [broken, good]);
            if (fault === "cut") {
              // Gemini CLI does not retry a stream cut after its head: it fails, and the user's next run is
              // the retry. The client may keep a tool call it read before the cut: the second answers.
              if (app === "gemini") {
                assert.notEqual(run.code, 0);
                run = await runClient(app, driver.home, [broken, good]);
              }
              const detail = `${run.stdout}\n${run.stderr}`;
              assert.equal(run.code, 0, detail);
              assert.ok(run.stdout.includes(FINAL_ANSWER), detail);
              assert.ok(good.served(clientFormat[app]).length > 0, detail);
            } else {
              assertTurn(run, good, clientFormat[app]);
            }
            const asked = broken.requests.filter((r) => r.fault);
            assert.equal(asked.length, 1, `the broken provider was asked ${asked.length} times`);
            const logged = await rows(driver);
            if (fault === "cut") {
              assert.deepEqual(logged.filter((row) => row.providerId === "first").map((row) => row.statusCode), [502]);
            } else {
              assert.ok(logged.every((row) => row.providerId === "second" && row.statusCode === 200), JSON.stringify(logged));
            }
            const health = await driver.call("get_provider_health", { providerId: "first", appType: app });
            assert.equal(health?.consecutive_failures, 1, JSON.stringify(health));
          });
        } finally {
          await Promise.all([broken.close(), good.close()]);
        }
      });
    }
  }
});

/**
 * Two providers in the app's failover queue under takeover, the first current, failover on; given `limits`,
 * a breaker that opens at one failure and those limits.
 */
async function queueOfTwo(driver, app, first, second, limits) {
  await addProvider(driver, app, "first", first.url);
  await addProvider(driver, app, "second", second.url);
  await driver.call("switch_provider", { app, id: "first" });
  await takeOver(driver, app);
  for (const providerId of ["first", "second"]) await driver.call("add_to_failover_queue", { appType: app, providerId });
  await driver.call("set_auto_failover_enabled", { appType: app, enabled: true });
  if (!limits) return;
  const config = await driver.call("get_proxy_config_for_app", { appType: app });
  await driver.call("update_proxy_config_for_app", { config: { ...config, circuitFailureThreshold: 1, ...limits } });
}

// Keep-alive comments are a first chunk, but no answer: a stream that opens without output and then sends
// only comments is given up within the idle limit from its head, and the turn goes to the second provider; a
// healthy stream that opens with comments for longer than the first-byte limit serves its turn.
describe("keep-alive comments", { concurrency: 3 }, () => {
  for (const app of Object.keys(clientFormat)) {
    test(`${app} under takeover leaves a provider that sends an opening and comments only`, async () => {
      const stuck = await FakeProvider.start({ key: KEY, faults: Array(20).fill("keep-alive") });
      const good = await FakeProvider.start({ key: KEY });
      try {
        await withDriver(async (driver) => {
          await queueOfTwo(driver, app, stuck, good, { streamingFirstByteTimeout: 2, streamingIdleTimeout: 3 });
          const started = Date.now();
          assertTurn(await runClient(app, driver.home, [stuck, good]), good, clientFormat[app]);
          assert.ok(Date.now() - started < 45000, `the turn took ${Date.now() - started} ms`);
          assert.equal(stuck.requests.filter((r) => r.status === "kept-alive").length, 1);
          const health = await driver.call("get_provider_health", { providerId: "first", appType: app });
          assert.equal(health?.consecutive_failures, 1, JSON.stringify(health));
        });
      } finally {
        await Promise.all([stuck.close(), good.close()]);
      }
    });
    // Gemini's API sends no comments, and its client reads none: the Gemini CLI takes only the first case.
    if (app === "gemini") continue;
    test(`${app} under takeover is served by a provider whose streams open with comments past the first-byte limit`, async () => {
      const slow = await FakeProvider.start({ key: KEY, commentLead: 2500 });
      const spare = await FakeProvider.start({ key: KEY });
      try {
        await withDriver(async (driver) => {
          await queueOfTwo(driver, app, slow, spare, { streamingFirstByteTimeout: 1, streamingIdleTimeout: 20 });
          assertTurn(await runClient(app, driver.home, [slow, spare]), slow, clientFormat[app]);
          assert.deepEqual(spare.requests.filter((r) => r.stream).map((r) => r.path), []);
          assert.ok((await rows(driver)).every((row) => row.providerId === "first" && row.statusCode === 200));
        });
      } finally {
        await Promise.all([slow.close(), spare.close()]);
      }
    });
  }
});

// A prompt Gemini's safety filters block is answered, by a refusal: the client's body ends, and every row
// is a 200, through the proxy to a Gemini provider from Claude Code and from the Gemini CLI.
describe("a prompt Gemini blocks", { concurrency: 2 }, () => {
  for (const app of ["claude", "gemini"]) {
    test(`${app} under takeover gets a refusal, not a broken stream`, async () => {
      const provider = await FakeProvider.start({ key: KEY, faults: Array(20).fill("blocked") });
      try {
        await withDriver(async (driver) => {
          await addProvider(driver, app, "fake", provider.url, app === "claude" ? { apiFormat: "gemini_native" } : {});
          await driver.call("switch_provider", { app, id: "fake" });
          await takeOver(driver, app);
          const started = Date.now();
          const run = await runClient(app, driver.home, [provider]);
          const waited = Date.now() - started;
          const blocked = provider.requests.filter((r) => r.answered === "blocked");
          assert.ok(blocked.some((r) => r.stream), JSON.stringify(provider.requests.map(({ path, answered }) => ({ path, answered }))));
          assert.ok(waited < 60000 && run.code !== "SIGKILL", `the client waited ${waited} ms: ${run.output}`);
          const logged = await rows(driver);
          assert.ok(logged.length >= 1, run.output);
          assert.deepEqual(logged.map((row) => row.statusCode).filter((code) => code !== 200), [], JSON.stringify(logged));
        });
      } finally {
        await provider.close();
      }
    });
  }
});

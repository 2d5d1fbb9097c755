import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { test } from "node:test";

import { Driver } from "./support/driver.mjs";
import { FakeProvider } from "./support/fake-provider.mjs";

test("prices are edited through the commands and kept across a restart; empty statistics add up to zero", async () => {
  const first = await Driver.start();
  const home = first.home;
  try {
    const summary = await first.call("get_usage_summary", {});
    assert.equal(summary.totalRequests, 0);
    assert.equal(summary.totalCost, "0.000000");
    assert.deepEqual(await first.call("get_request_logs", { filters: {}, page: 0, pageSize: 20 }), {
      data: [],
      total: 0,
      page: 0,
      pageSize: 20,
    });
    assert.equal(
      await first.call("update_model_pricing", {
        modelId: "my-model",
        displayName: "My Model",
        inputCost: "1.5",
        outputCost: "2",
        cacheReadCost: "0",
        cacheCreationCost: "0",
      }),
      null,
    );
    await assert.rejects(
      first.call("update_model_pricing", {
        modelId: "bad",
        displayName: "Bad",
        inputCost: "-1",
        outputCost: "0",
        cacheReadCost: "0",
        cacheCreationCost: "0",
      }),
      /input_cost/,
    );
    const limits = await first.call("check_provider_limits", { providerId: "nobody", appType: "claude" });
    assert.equal(limits.dailyUsage, "0.000000");
    assert.equal(limits.dailyLimit, null);
    first.ownHome = false;
    await first.quit();

    const second = await Driver.start({ home });
    const prices = await second.call("get_model_pricing");
    const mine = prices.find((price) => price.modelId === "my-model");
    assert.equal(mine.inputCostPerMillion, "1.5");
    const sync = await second.call("get_models_dev_sync_config");
    assert.match(sync.configPath, /model-pricing\.json$/);
    await second.quit();
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("with Record requests off a running proxy writes no row of an answered request, and a failed one without tokens", async () => {
  const healthy = await FakeProvider.start();
  const down = await FakeProvider.start({ failWith: 500 });
  const driver = await Driver.start();
  try {
    for (const [id, upstream] of [["up", healthy], ["down", down]]) {
      const settingsConfig = { env: { ANTHROPIC_BASE_URL: upstream.url, ANTHROPIC_AUTH_TOKEN: upstream.key } };
      await driver.call("add_provider", { app: "claude", provider: { id, name: id, settingsConfig } });
    }
    await driver.call("switch_provider", { app: "claude", id: "up" });
    const config = await driver.call("get_proxy_config");
    await driver.call("update_proxy_config", { config: { ...config, listen_port: 0 } });
    const { port } = await driver.call("start_proxy_server");
    const ask = () =>
      fetch(`http://127.0.0.1:${port}/v1/messages`, {
        method: "POST",
        headers: { "content-type": "application/json", "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" },
        body: JSON.stringify({ model: "claude-sonnet-4-5", max_tokens: 16, messages: [{ role: "user", content: "hi" }] }),
      });
    const rows = async () => (await driver.call("get_request_logs", { filters: {}, page: 0, pageSize: 20 })).data;
    const form = await driver.call("get_global_proxy_config");

    // Turned off while the server runs: it holds at once.
    await driver.call("update_global_proxy_config", { config: { ...form, enableLogging: false } });
    assert.equal((await ask()).status, 200);
    await driver.call("switch_provider", { app: "claude", id: "down" });
    assert.equal((await ask()).status, 500);
    const failed = await rows();
    assert.equal(failed.length, 1, JSON.stringify(failed));
    assert.equal(failed[0].statusCode, 500);
    assert.equal(failed[0].inputTokens + failed[0].outputTokens, 0);

    // And on again.
    await driver.call("update_global_proxy_config", { config: { ...form, enableLogging: true } });
    await driver.call("switch_provider", { app: "claude", id: "up" });
    assert.equal((await ask()).status, 200);
    const after = await rows();
    assert.equal(after.length, 2);
    assert.equal(after[0].statusCode, 200);
    assert.ok(after[0].inputTokens > 0);
  } finally {
    await driver.quit();
    await healthy.close();
    await down.close();
  }
});

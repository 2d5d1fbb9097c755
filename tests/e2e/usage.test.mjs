import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { test } from "node:test";

import { Driver } from "./support/driver.mjs";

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

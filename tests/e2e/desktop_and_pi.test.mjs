// Claude Desktop (a profile library) and Pi (its own models.json) through the driver.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";

const json = (home, path) => JSON.parse(readFileSync(join(home, path), "utf8"));

test("claude-desktop: add, switch, switch back and remove write Quilvane's profile and keep the user's keys", async () => {
  const home = homeWith({ ".config/Claude-3p/claude_desktop_config.json": JSON.stringify({ mine: { keep: true } }) });
  const driver = await Driver.start({ home, env: { LOCALAPPDATA: "", XDG_CONFIG_HOME: join(home, ".config") } });
  try {
    const provider = (id) => ({
      id,
      name: id,
      settingsConfig: { env: { ANTHROPIC_BASE_URL: `https://${id}.example`, ANTHROPIC_AUTH_TOKEN: `key-${id}` } },
    });
    await assert.rejects(driver.call("import_default_config", { app: "claude-desktop" }), /Claude Desktop 3P/);
    await driver.call("add_provider", { app: "claude-desktop", provider: provider("a") });
    await driver.call("add_provider", { app: "claude-desktop", provider: provider("b") });
    const entryFile = ".config/Claude-3p/configLibrary/fbd03087-bfa7-4b05-9592-bd87e3bb3627.json";
    const current = await driver.call("get_current_provider", { app: "claude-desktop" });
    assert.equal(json(home, entryFile).inferenceGatewayBaseUrl, `https://${current}.example`);

    const other = current === "a" ? "b" : "a";
    await driver.call("switch_provider", { app: "claude-desktop", id: other });
    assert.equal(json(home, entryFile).inferenceGatewayBaseUrl, `https://${other}.example`);
    await driver.call("switch_provider", { app: "claude-desktop", id: current });
    assert.equal(json(home, entryFile).inferenceGatewayBaseUrl, `https://${current}.example`);
    assert.deepEqual(json(home, ".config/Claude-3p/claude_desktop_config.json").mine, { keep: true });

    assert.equal(await driver.call("delete_provider", { app: "claude-desktop", id: other }), true);
    await assert.rejects(driver.call("delete_provider", { app: "claude-desktop", id: current }), /无法删除/);
  } finally {
    await driver.quit();
  }
});

test("pi: import, add, switch, switch back and remove mirror models.json and keep the user's edits", async () => {
  const models = ".pi/agent/models.json";
  const hand = { baseUrl: "https://hand.example", apiKey: "hand-key", api: "openai-completions", models: [{ id: "m" }] };
  const home = homeWith({ [models]: JSON.stringify({ providers: { hand } }) });
  const driver = await Driver.start({ home });
  try {
    const imported = await driver.call("get_providers", { app: "pi" });
    assert.deepEqual(imported.hand.settingsConfig, hand);

    const other = { baseUrl: "https://other.example", apiKey: "other-key", api: "openai-completions", models: [{ id: "o" }] };
    await driver.call("add_provider", { app: "pi", provider: { id: "other", name: "Other", settingsConfig: other }, addToLive: false });
    assert.deepEqual(Object.keys(json(home, models).providers), ["hand"]);

    await driver.call("switch_provider", { app: "pi", id: "other" });
    assert.deepEqual(json(home, models).providers.other, other);

    // The user edits Pi's own entry; switching to it takes the edit into the stored provider.
    const edited = json(home, models);
    edited.providers.hand.headers = { "X-Team": "mine" };
    writeFileSync(join(home, models), JSON.stringify(edited));
    await driver.call("switch_provider", { app: "pi", id: "hand" });
    assert.deepEqual((await driver.call("get_providers", { app: "pi" })).hand.settingsConfig.headers, { "X-Team": "mine" });

    assert.equal(await driver.call("remove_provider_from_live_config", { app: "pi", id: "other" }), true);
    assert.deepEqual(Object.keys(json(home, models).providers), ["hand"]);
    assert.ok((await driver.call("get_providers", { app: "pi" })).other, "removing from Pi keeps the stored provider");
    assert.equal(await driver.call("delete_provider", { app: "pi", id: "other" }), true);
    assert.equal((await driver.call("get_providers", { app: "pi" })).other, undefined);
    assert.deepEqual(json(home, models).providers.hand.headers, { "X-Team": "mine" });
    assert.ok(existsSync(join(home, models)));
  } finally {
    await driver.quit();
  }
});

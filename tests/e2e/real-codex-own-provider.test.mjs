// The real Codex on its own OpenAI provider (no table of its own: `model`, maybe `openai_base_url`, the key in
// auth.json), the shape most of its users start with. Imported, switched away from and back, its address
// edited through the form's commands, and taken over by the proxy: each time Codex itself answers through
// the address the user chose, with the user's key, asking the user's model.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith, requireProxy } from "./support/driver.mjs";
import { FakeProvider, FINAL_ANSWER } from "./support/fake-provider.mjs";
import { addProvider, KEY, runClient, takeOver } from "./support/real-clients.mjs";

await requireProxy(["set_proxy_takeover_for_app", "update_proxy_config", "import_default_config", "write_provider_fields"]);

const MODEL = "gpt-5.1-own";

/** Codex answered through `provider` alone, with the user's key and model. */
function assertServed(run, provider, others = []) {
  const detail = `${run.output}\n${JSON.stringify(provider.requests.map(({ path, status, authorized }) => ({ path, status, authorized })))}`;
  assert.equal(run.code, 0, detail);
  assert.ok(run.stdout.includes(FINAL_ANSWER), detail);
  const served = provider.served("responses");
  assert.ok(served.length > 0, detail);
  assert.ok(served.every((request) => request.body.model === MODEL), detail);
  for (const other of others) assert.equal(other.requests.length, 0, `another address was reached: ${detail}`);
}

test("Codex on its own provider keeps its login and its address through a switch, an edit and a takeover", async () => {
  const first = await FakeProvider.start({ key: KEY });
  const second = await FakeProvider.start({ key: KEY });
  const elsewhere = await FakeProvider.start({ key: "sk-elsewhere" });
  const home = homeWith({
    ".codex/config.toml": `model = "${MODEL}" # mine\nopenai_base_url = "${first.url}/v1" # my relay\n`,
    ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: KEY }),
  });
  const config = () => readFileSync(join(home, ".codex/config.toml"), "utf8");
  const driver = await Driver.start({ home });
  try {
    // The start imports the files found; an import asked again finds it done.
    await driver.call("import_default_config", { app: "codex" });
    const id = await driver.call("get_current_provider", { app: "codex" });
    const own = (await driver.call("get_providers", { app: "codex" }))[id];
    assert.deepEqual(await driver.call("read_provider_fields", { app: "codex", settings: [own.settingsConfig] }), [
      { url: `${first.url}/v1`, urlAt: "openai_base_url", key: KEY, keyAt: "auth.OPENAI_API_KEY", model: MODEL, models: [MODEL], name: "", builtin: true, format: "" },
    ]);

    // Away to a provider of a table of its own, and back.
    await addProvider(driver, "codex", "other", elsewhere.url, { key: "sk-elsewhere" });
    await driver.call("switch_provider", { app: "codex", id: "other" });
    await driver.call("switch_provider", { app: "codex", id });
    assert.deepEqual(JSON.parse(readFileSync(join(home, ".codex/auth.json"), "utf8")), { OPENAI_API_KEY: KEY });
    assert.doesNotMatch(config(), /experimental_bearer_token|model_providers/);
    assertServed(await runClient("codex", home, [first]), first, [second, elsewhere]);
    first.requests.length = 0;

    // The address edited as the form does: written where Codex reads it, the rest of the line kept.
    const stored = (await driver.call("get_providers", { app: "codex" }))[id];
    const settingsConfig = await driver.call("write_provider_fields", {
      app: "codex",
      settings: stored.settingsConfig,
      fields: { url: `${second.url}/v1`, key: KEY, model: MODEL },
      id,
      name: stored.name,
    });
    assert.deepEqual(await driver.call("update_provider", { app: "codex", provider: { ...stored, settingsConfig } }), { warnings: [] });
    assert.ok(config().includes(`openai_base_url = "${second.url}/v1" # my relay`), config());
    assert.doesNotMatch(config(), /^base_url|requires_openai_auth/m);
    assert.ok(existsSync(join(home, ".codex/auth.json")));
    assertServed(await runClient("codex", home, [second]), second, [first, elsewhere]);
    second.requests.length = 0;

    // Taken over: Codex reaches the proxy, and the proxy the address the user chose, with the user's key.
    const before = config();
    await takeOver(driver, "codex");
    assert.ok(!config().includes(second.url), config());
    assertServed(await runClient("codex", home, [second]), second, [first, elsewhere]);
    // Given back, the files are the user's again, the login with them.
    assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: "codex", enabled: false }), { warnings: [] });
    assert.equal(config(), before);
    assert.deepEqual(JSON.parse(readFileSync(join(home, ".codex/auth.json"), "utf8")), { OPENAI_API_KEY: KEY });
  } finally {
    await driver.quit();
    for (const provider of [first, second, elsewhere]) await provider.close();
  }
});

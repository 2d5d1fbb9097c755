// A Pi provider added from the window's own form, in each API format the form lists, is one the real Pi
// loads: its entry names Pi's client for the format, Pi reaches the address typed with the key typed, and
// the provider the user wrote into models.json by hand goes on working beside it.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { homeWith } from "./support/driver.mjs";
import { FakeProvider, FINAL_ANSWER } from "./support/fake-provider.mjs";
import { MARKER, runToolCommand } from "./support/real-clients.mjs";
import { withUi } from "./support/ui_page.mjs";

const MODELS = ".pi/agent/models.json";

// The form's choice, the client Pi is to use for it, the fake provider's format and the address's path.
const formats = [
  { choice: "", api: "openai-completions", served: "chat", path: "/v1" },
  { choice: "anthropic", api: "anthropic-messages", served: "anthropic", path: "" },
  { choice: "openai_chat", api: "openai-completions", served: "chat", path: "/v1" },
  { choice: "openai_responses", api: "openai-responses", served: "responses", path: "/v1" },
  { choice: "gemini_native", api: "google-generative-ai", served: "gemini", path: "/v1beta" },
];

/** The real Pi asked to read the marker through its provider `id`'s `model`, served by `provider`. */
function askPi(home, provider, id, model) {
  provider.file = join(home, "work", "marker.txt");
  return runToolCommand("pi", home, ["--offline", "--provider", id, "--model", model, "-p", "Read marker.txt and tell me what it says."]);
}

test("a Pi provider added in the window in each API format is loaded and reached by the real Pi, and the hand-written one still works", async () => {
  const own = await FakeProvider.start({ key: "sk-own-hand-written" });
  const mine = { baseUrl: `${own.url}/v1`, apiKey: "sk-own-hand-written", api: "openai-completions", models: [{ id: "own-model" }] };
  const home = homeWith({ [MODELS]: `{\n  // mine\n  "providers": { "mine": ${JSON.stringify(mine)} }\n}\n`, "work/marker.txt": `${MARKER}\n` });
  const relays = [];
  try {
    await withUi({ home }, async ({ page, driver }) => {
      await page.getByRole("radiogroup", { name: "Tool" }).getByRole("radio", { name: "Pi" }).click();
      for (const [at, format] of formats.entries()) {
        const relay = await FakeProvider.start({ key: `sk-relay-${at}` });
        relays.push(relay);
        const name = `Pi relay ${at}`;
        await page.getByRole("button", { name: "Add provider" }).click();
        const dialog = page.getByRole("dialog");
        await dialog.getByLabel("Name").fill(name);
        await dialog.getByLabel("Address (base URL)").fill(relay.url + format.path);
        await dialog.getByLabel("API key", { exact: true }).fill(`sk-relay-${at}`);
        await dialog.getByRole("button", { name: /More options/ }).click();
        await dialog.getByLabel("Model", { exact: true }).fill("relay-model");
        await dialog.getByLabel("API format").selectOption(format.choice);
        await dialog.getByRole("button", { name: "Save" }).click();
        await dialog.waitFor({ state: "detached" });

        const stored = Object.values(await driver.call("get_providers", { app: "pi" })).find((p) => p.name === name);
        const written = JSON.parse(readFileSync(join(home, MODELS), "utf8").replace(/^\s*\/\/.*$/gm, "")).providers;
        assert.equal(written[stored.id]?.api, format.api, `${format.choice || "the tool's own"}: ${JSON.stringify(written[stored.id])}`);
        assert.equal((await driver.call("read_provider_fields", { app: "pi", settings: [stored.settingsConfig] }))[0].format, format.choice || "openai_chat", "the form reads the format back");

        const run = await askPi(home, relay, stored.id, "relay-model");
        const detail = `${format.choice || "the tool's own"}: ${run.output}\n${JSON.stringify(relay.requests.map(({ path, status }) => ({ path, status })))}`;
        assert.equal(run.code, 0, detail);
        assert.ok(run.stdout.includes(FINAL_ANSWER), detail);
        assert.ok(relay.served(format.served).length > 0 && relay.requests.every((r) => r.status === 200), detail);
      }
    });
    const run = await askPi(home, own, "mine", "own-model");
    assert.equal(run.code, 0, run.output);
    assert.ok(run.stdout.includes(FINAL_ANSWER), run.output);
    assert.match(readFileSync(join(home, MODELS), "utf8"), /^\{\n {2}\/\/ mine\n/, "the user's comment stays");
  } finally {
    await own.close();
    for (const relay of relays) await relay.close();
  }
});

test("a Pi entry that Pi would refuse is refused before it is written, and models.json stays as it was", async () => {
  const before = `{ "providers": { "mine": { "baseUrl": "http://127.0.0.1:9/v1", "apiKey": "k", "api": "openai-completions", "models": [{ "id": "m" }] } } }\n`;
  const home = homeWith({ [MODELS]: before });
  await withUi({ home }, async ({ driver }) => {
    for (const [why, settingsConfig] of [
      ["no API key", { baseUrl: "http://127.0.0.1:9/v1", api: "openai-completions", models: [{ id: "m" }] }],
      ["an empty format", { baseUrl: "http://127.0.0.1:9/v1", apiKey: "k", api: "", models: [{ id: "m" }] }],
      ["nothing at all", {}],
    ]) {
      const added = await driver.request({ command: "add_provider", args: { app: "pi", provider: { id: `bad-${why.length}`, name: why, settingsConfig } } });
      assert.match(added.error ?? "", /Pi would refuse provider/, `${why}: ${JSON.stringify(added)}`);
    }
  });
  assert.equal(readFileSync(join(home, MODELS), "utf8"), before);
});

// The commands a person needs each have a place in the window, in Chromium against the real driver: the
// address check's settings, Claude Code's settings file, and Hermes's model section and providers.
//
//   node --test tests/e2e/ui-places.test.mjs
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";

import { homeWith } from "./support/driver.mjs";
import { artifactsFolder, withUi } from "./support/ui_page.mjs";

const nav = (page, name) => page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name }).click();

test("the address check's settings are changed on Settings and kept by the core", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    await nav(page, "Settings");
    const check = page.getByRole("region", { name: "Address check" });
    await check.getByLabel("Time limit (seconds)").fill("3");
    await check.getByLabel("Retries after a time-out").fill("2");
    await check.getByLabel("Slow after (ms)").fill("1500");
    await check.getByRole("button", { name: "Save" }).click();
    await page.getByRole("status").getByText("Saved.").waitFor();
    assert.deepEqual(await driver.call("get_stream_check_config"), { timeoutSecs: 3, maxRetries: 2, degradedThresholdMs: 1500 });
  });
});

test("Claude Code's settings file, and Hermes's model and providers with the secrets the core names masked, are shown under Tool settings", async () => {
  const home = homeWith({
    ".claude/settings.json": JSON.stringify({ env: {} }),
    ".hermes/config.yaml":
      "model:\n  default: relay-model\n  provider: relay\nproviders:\n  relay:\n    base_url: https://relay.example/v1\n    api_key: sk-hermes-secret\n" +
      "    AWS_SECRET_ACCESS_KEY: aws-in-file\n    GITHUB_PAT: pat-in-file\n    DB_PASSWD: passwd-in-file\n    headers:\n      Authorization: Bearer auth-in-file\n",
  });
  await withUi({ home }, async (ui) => {
    const { page, driver } = ui;
    await driver.call("save_settings", { settings: { ...(await driver.call("get_settings")), visibleApps: { ...((await driver.call("get_settings")).visibleApps ?? {}), hermes: true } } });
    await page.reload();
    await page.getByRole("radio", { name: "Tool settings" }).click();
    await page.getByText(`Found at ${join(home, ".claude/settings.json")}.`).waitFor();

    await page.getByRole("radio", { name: "Hermes" }).click();
    const hermes = page.getByRole("region", { name: "Hermes's model and providers" });
    await hermes.getByLabel("Model section").getByText("relay-model").waitFor();
    await hermes.getByRole("button", { name: "relay" }).click();
    const relay = hermes.getByLabel("relay", { exact: true });
    await relay.getByText("https://relay.example/v1").waitFor();
    // Masked by the core's names of secrets, at any depth.
    await relay.getByText("AWS_SECRET_ACCESS_KEY").waitFor();
    assert.doesNotMatch(await hermes.innerText(), /sk-hermes-secret|aws-in-file|pat-in-file|passwd-in-file|auth-in-file/);
    // What the file says, without the markers the core's reader adds to find the entry again.
    assert.doesNotMatch(await relay.innerText(), /provider_key|_qvl_source/);
    await page.screenshot({ path: join(artifactsFolder(), "hermes-tool-settings.png") });
    await hermes.getByRole("button", { name: "Import from Hermes" }).click();
    await page.getByRole("status").getByText(/imported/i).waitFor();
    assert.ok(Object.values(await driver.call("get_providers", { app: "hermes" })).some((provider) => JSON.stringify(provider).includes("relay.example")));
    assert.deepEqual(await ui.seriousFindings(), []);
  });
});

test("Sessions says that Pi's sessions are not listed when Pi keeps them in a folder relative to each project", async () => {
  await withUi({ env: { PI_CODING_AGENT_SESSION_DIR: "sessions" } }, async (ui) => {
    const { page, driver } = ui;
    assert.deepEqual(await driver.call("get_pi_session_discovery"), { status: "requires_project_context", configuredPath: "sessions" });
    await nav(page, "Sessions");
    const note = page.getByRole("note").filter({ hasText: "Pi keeps its sessions under sessions, a folder relative to each project" });
    await note.waitFor();
    await page.getByRole("combobox", { name: "Tool" }).selectOption("claude");
    await note.waitFor({ state: "detached" });
  });
});

test("OpenCode's plugins without a file of their own yet say so, and why there is nothing to turn off", async () => {
  await withUi(async (ui) => {
    const { page } = ui;
    await page.getByRole("radio", { name: "Tool settings" }).click();
    await page.getByRole("radio", { name: "OpenCode" }).click();
    await page.getByText("The plugin has no file of its own yet", { exact: false }).first().waitFor();
    assert.equal(await page.getByText("The plugin has no file of its own yet", { exact: false }).count(), 2);
    assert.equal(await page.getByText("The file could not be read").count(), 0);
    // Each disabled Turn off is tied to the reason.
    const turnOff = await page.getByRole("button", { name: "Turn off plugin provider" }).all();
    assert.equal(turnOff.length, 2);
    for (const button of turnOff) {
      assert.equal(await button.isDisabled(), true);
      assert.match(await button.evaluate((element) => document.getElementById(element.getAttribute("aria-describedby") ?? "")?.textContent ?? ""), /nothing to turn off/);
    }
  });
});

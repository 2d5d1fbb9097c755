// What a person does in the front end, in Chromium against the real driver: providers added and switched
// with the tool's file following, an MCP server added and turned on, a form the core rejects keeping its input,
// and a taken-over tool whose request shows in Usage. A flow whose commands the core does not have yet is
// skipped, naming them.
//
//   node --test tests/e2e/ui-flows.test.mjs
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:http";
import { join } from "node:path";
import { test } from "node:test";

import { anthropicMessage, askProxy, jsonUpstream } from "./support/messages.mjs";
import { UiSession, missingCommands, openCodexRawSettings, withUi } from "./support/ui_page.mjs";
import { waitUntil } from "./support/wait_until.mjs";

const skipUnless = (...commands) => {
  const missing = missingCommands(...commands);
  return missing.length ? `the core has no ${missing.join(", ")} yet` : false;
};

const claudeBaseUrl = (home) => {
  const file = join(home, ".claude/settings.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")).env?.ANTHROPIC_BASE_URL : undefined;
};

async function addClaudeProvider(page, name, url, key) {
  await page.getByRole("button", { name: "Add provider" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("Name").fill(name);
  await dialog.getByLabel("Address (base URL)").fill(url);
  await dialog.getByLabel("API key", { exact: true }).fill(key);
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.getByRole("listitem").filter({ hasText: name }).waitFor();
}

/** Switches to the provider `name` and waits until the list marks it current; the first provider added may
 * already be the current one, whose switch button is then off. */
async function makeCurrent(page, name) {
  const switchTo = page.getByRole("button", { name: `Switch to ${name}` });
  if (await switchTo.isEnabled()) await switchTo.click();
  await page.locator("li[aria-current='true']").filter({ hasText: name }).waitFor();
}

/** Starts the proxy from the Proxy screen, on a free port, and waits until the screen says it runs. */
async function startProxyOnItsScreen(page, driver) {
  await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Proxy" }).click();
  await driver.call("update_global_proxy_config", { config: { ...(await driver.call("get_global_proxy_config")), listenPort: 0 } }).catch(() => undefined);
  await page.getByRole("button", { name: "Start proxy" }).click();
  await page.getByText("Running").waitFor();
}

test("providers are added, listed with their key masked, switched, and Claude's file follows", { skip: skipUnless("get_providers", "add_provider", "switch_provider", "get_current_provider", "delete_provider") }, async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    await addClaudeProvider(page, "Relay A", "http://127.0.0.1:9/a", "sk-secret-a");
    await addClaudeProvider(page, "Relay B", "http://127.0.0.1:9/b", "sk-secret-b");
    assert.doesNotMatch(await page.locator("main").innerText(), /sk-secret/);

    await page.getByRole("button", { name: "Switch to Relay B" }).click();
    await page.locator("li[aria-current='true']").filter({ hasText: "Relay B" }).waitFor();
    await waitUntil("Claude's file to name Relay B", () => claudeBaseUrl(driver.home) === "http://127.0.0.1:9/b");
    await page.getByRole("button", { name: "Switch to Relay A" }).click();
    await page.locator("li[aria-current='true']").filter({ hasText: "Relay A" }).waitFor();
    await waitUntil("Claude's file to name Relay A", () => claudeBaseUrl(driver.home) === "http://127.0.0.1:9/a");
    assert.equal(await driver.call("get_current_provider", { app: "claude" }), Object.values(await driver.call("get_providers", { app: "claude" })).find((p) => p.name === "Relay A").id);

    // Deleting asks first; the one that is not current goes.
    await page.getByRole("listitem").filter({ hasText: "Relay B" }).getByRole("button", { name: "Delete" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
    await page.getByRole("listitem").filter({ hasText: "Relay B" }).waitFor({ state: "detached" });
    assert.deepEqual(Object.values(await driver.call("get_providers", { app: "claude" })).map((p) => p.name).filter((n) => n.startsWith("Relay")), ["Relay A"]);
  });
});

test("a deleted MCP server whose note of the change cannot be removed says so, though the command answers a bare flag", { skip: skipUnless("get_mcp_servers", "upsert_mcp_server", "delete_mcp_server") }, async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    const server = (id) => ({ id, name: id.toUpperCase(), server: { type: "stdio", command: "probe", args: [] }, apps: { claude: true } });
    await driver.call("upsert_mcp_server", { server: server("second") });
    // The statement of a deletion that removes its note, found on a server of the same shape.
    const noteRemoval = /^DELETE FROM settings WHERE key = 'mcp_change_in_progress'/;
    let step = 0;
    for (; ; ++step) {
      assert.ok(step < 20, "a deletion removes its note");
      await driver.call("upsert_mcp_server", { server: server("first") });
      await driver.shell("refuse_at_step", { kind: "statement", step });
      await driver.request({ command: "delete_mcp_server", args: { id: "first" } });
      const { refused } = (await driver.shell("refused_steps")).ok;
      await driver.shell("refuse_at_step", { kind: "statement", step: -1 });
      if (refused !== null && noteRemoval.test(refused)) break;
    }
    await page.getByRole("button", { name: "MCP servers" }).click();
    await page.getByRole("button", { name: "Delete SECOND" }).click();
    await driver.shell("refuse_at_step", { kind: "statement", step });
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
    await page.locator(".notice.warn").filter({ hasText: "A note of the MCP servers' change could not be removed" }).waitFor();
    assert.match((await driver.shell("refused_steps")).ok.refused ?? "", noteRemoval);
    await driver.shell("refuse_at_step", { kind: "statement", step: -1 });
    assert.equal((await driver.call("get_mcp_servers")).second, undefined);
  });
});

test("an MCP server is added for Claude, turned on for Codex, and written to the tools' files, a quoted argument whole", { skip: skipUnless("get_mcp_servers", "upsert_mcp_server", "toggle_mcp_app") }, async () => {
  // The tools are there to be written to.
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  mkdirSync(join(home, ".claude"));
  mkdirSync(join(home, ".codex"));
  const ui = await UiSession.start({ home });
  try {
    const { page, driver } = ui;
    await page.getByRole("button", { name: "MCP servers" }).click();
    await page.getByText("No MCP servers").waitFor();
    await page.getByRole("button", { name: "Add server" }).first().click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("Id").fill("notes");
    await dialog.getByLabel("Name").fill("Notes");
    await dialog.getByLabel("Command").fill('node notes-server.js --quiet --city "New York"');
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    const card = page.getByRole("listitem").filter({ hasText: "Notes" });
    await card.getByRole("switch", { name: "Codex" }).click();
    await waitUntil("the toggle to be stored", async () => (await driver.call("get_mcp_servers")).notes?.apps?.codex === true);
    const stored = (await driver.call("get_mcp_servers")).notes;
    const args = ["notes-server.js", "--quiet", "--city", "New York"];
    assert.deepEqual(stored.server, { type: "stdio", command: "node", args });
    assert.equal(stored.apps.claude, true);
    const claude = JSON.parse(readFileSync(join(driver.home, ".claude.json"), "utf8"));
    assert.equal(claude.mcpServers.notes.command, "node");
    assert.deepEqual(claude.mcpServers.notes.args, args);
    assert.match(readFileSync(join(driver.home, ".codex/config.toml"), "utf8"), /\[mcp_servers\.notes\][^]*args = \[.*"--city", "New York"\]/);
    // The card and the form show it back as a command line that reads as the same words.
    await card.getByText("node notes-server.js --quiet --city 'New York'").waitFor();
    await card.getByRole("button", { name: /Edit/ }).click();
    assert.equal(await page.getByRole("dialog").getByLabel("Command").inputValue(), "node notes-server.js --quiet --city 'New York'");
  } finally {
    await ui.close();
    rmSync(home, { recursive: true, force: true });
  }
});

test("a Codex provider whose config.toml does not parse is refused in the form with the place and what is wrong, keeping what was typed", { skip: skipUnless("get_providers", "add_provider") }, async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    const dialog = await openCodexRawSettings(page, "Broken relay");
    const toml = dialog.getByRole("textbox", { name: "config.toml" });
    await page.keyboard.type('model_reasoning_effort = "high');
    // The editor marks the line before anything is sent.
    await dialog.locator(".cm-lint-marker-error").first().waitFor();
    await dialog.getByRole("button", { name: "Save" }).click();
    // Refused in the form, in the window's words with the place, before the core is asked.
    const said = dialog.getByRole("alert").filter({ hasText: /^Not saved: the config\.toml text below has a mistake\. Line \d+, column \d+: Unclosed string$/ });
    await said.waitFor();
    assert.doesNotMatch(await said.innerText(), /[\u4e00-\u9fff]/);
    assert.equal(ui.calls.some((call) => call.command === "add_provider"), false);
    assert.equal(await dialog.getByLabel("Name").inputValue(), "Broken relay");
    assert.match(await toml.innerText(), /model_reasoning_effort = "high/);
    assert.deepEqual(Object.values(await driver.call("get_providers", { app: "codex" })).filter((p) => p.name === "Broken relay"), []);
  });
});

test("a tool taken over sends a request through the proxy, and Usage shows it as it is recorded", { skip: skipUnless("add_provider", "switch_provider", "start_proxy_server", "set_proxy_takeover_for_app", "get_proxy_takeover_status", "get_request_logs", "get_usage_summary") }, async () => {
  // The provider: answers one Anthropic message with its usage.
  const upstream = await jsonUpstream(200, anthropicMessage({ model: "relay-model-1", usage: { input_tokens: 12, output_tokens: 3 } }));
  const ui = await UiSession.start();
  try {
    const { page, driver } = ui;
    await addClaudeProvider(page, "Relay", `http://127.0.0.1:${upstream.address().port}`, "sk-relay");
    await makeCurrent(page, "Relay");
    await startProxyOnItsScreen(page, driver);
    await page.getByRole("switch", { name: "Claude Code" }).click();
    await waitUntil("the takeover", async () => (await driver.call("get_proxy_takeover_status")).claude === true);
    const proxyUrl = await waitUntil("Claude's file to point at the proxy", () => {
      const url = claudeBaseUrl(driver.home);
      return url && url.startsWith("http://127.0.0.1") && !url.includes(String(upstream.address().port)) ? url : undefined;
    });

    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Usage" }).click();
    await page.getByText("No requests recorded").waitFor();
    const reply = await askProxy(proxyUrl.replace(/\/$/, ""), "relay-model-1");
    assert.equal(reply.status, 200);
    // The page hears the usage event and shows the row without being told to refresh.
    await page.getByRole("table").filter({ hasText: "relay-model-1" }).first().waitFor({ timeout: 15000 });
    await page.getByRole("button", { name: /Details of the request/ }).first().click();
    await page.getByRole("dialog").getByText("relay-model-1").first().waitFor();
  } finally {
    await ui.close();
    upstream.close();
  }
});

test("the Proxy screen offers takeover only where the core has it, and a Claude provider saved as Gemini reaches its upstream as a Gemini request", { skip: skipUnless("add_provider", "switch_provider", "start_proxy_server", "set_proxy_takeover_for_app") }, async () => {
  const seen = [];
  const upstream = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      seen.push({ url: request.url, body: JSON.parse(body || "null") });
      response.setHeader("Content-Type", "application/json");
      response.end(JSON.stringify({ candidates: [{ content: { role: "model", parts: [{ text: "hi from gemini" }] }, finishReason: "STOP" }], usageMetadata: { promptTokenCount: 5, candidatesTokenCount: 2, totalTokenCount: 7 }, modelVersion: "gemini-test" }));
    });
  });
  await new Promise((done) => upstream.listen(0, "127.0.0.1", done));
  const ui = await UiSession.start();
  try {
    const { page, driver } = ui;
    await page.getByRole("button", { name: "Add provider" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("Name").fill("Gemini relay");
    await dialog.getByLabel("Address (base URL)").fill(`http://127.0.0.1:${upstream.address().port}`);
    await dialog.getByLabel("API key", { exact: true }).fill("gm-key");
    await dialog.getByRole("button", { name: /More options/ }).click();
    const format = dialog.getByLabel("API format");
    const offered = await format.locator("option").evaluateAll((options) => options.map((o) => o.value).filter(Boolean));
    assert.deepEqual(offered, ["anthropic", "openai_chat", "openai_responses", "gemini_native"]);
    await format.selectOption({ label: "Gemini" });
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    const stored = Object.values(await driver.call("get_providers", { app: "claude" })).find((p) => p.name === "Gemini relay");
    assert.equal(stored.meta.apiFormat, "gemini_native");
    await makeCurrent(page, "Gemini relay");
    await startProxyOnItsScreen(page, driver);
    // Takeover is offered for exactly the tools the core takes over.
    for (const [name, offered] of [["Claude Code", 1], ["Codex", 1], ["Gemini CLI", 1], ["Grok Build", 1], ["OpenCode", 0], ["OpenClaw", 0], ["Hermes", 0], ["Pi", 0], ["Claude Desktop", 0]]) {
      assert.equal(await page.getByRole("switch", { name, exact: true }).count(), offered, `takeover of ${name}`);
      assert.equal(await page.getByRole("radio", { name, exact: true }).count(), offered, `failover queue of ${name}`);
    }

    await page.getByRole("switch", { name: "Claude Code" }).click();
    await waitUntil("the takeover", async () => (await driver.call("get_proxy_takeover_status")).claude === true);
    const proxyUrl = await waitUntil("Claude's file to point at the proxy", () => {
      const url = claudeBaseUrl(driver.home);
      return url && !url.includes(String(upstream.address().port)) ? url : undefined;
    });
    const reply = await askProxy(proxyUrl.replace(/\/$/, ""), "gemini-test");
    assert.equal(reply.status, 200);
    const answer = await reply.json();
    assert.equal(answer.content[0].text, "hi from gemini");
    assert.equal(seen.length, 1);
    assert.match(seen[0].url, /:generateContent/);
    assert.deepEqual(seen[0].body.contents[0].parts, [{ text: "hi" }]);
  } finally {
    await ui.close();
    upstream.close();
  }
});

// What the window tells a person, in Chromium against the real driver: a new provider keeps what the tool's
// file shares, the form says what is missing beside each field, a switch that would lose settings asks
// first, every action answers in a status line, and Usage follows requests as they pass.
//
//   node --test tests/e2e/ui-feedback.test.mjs
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { test } from "node:test";

import { homeWith } from "./support/driver.mjs";
import { anthropicMessage, askProxy, jsonUpstream } from "./support/messages.mjs";
import { UiSession, artifactsFolder, focusComesTo, withUi } from "./support/ui_page.mjs";
import { waitUntil } from "./support/wait_until.mjs";

const claudeSettings = (home) => JSON.parse(readFileSync(join(home, ".claude/settings.json"), "utf8"));
const handWritten = () =>
  homeWith({
    ".claude/settings.json": JSON.stringify({
      env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: "https://hand.example" },
      permissions: { allow: ["Bash(ls)"] },
      myOwnKey: { keep: true },
    }),
  });

/** Opens the Add provider form in a session over the hand-written home; `run` gets the page, the driver, the
 * home and the form. */
async function withFormOverHandWritten(run) {
  const home = handWritten();
  await withUi({ home }, async (ui) => {
    const { page, driver } = ui;
    await page.getByRole("button", { name: "Add provider" }).click();
    await run({ page, driver, home, dialog: page.getByRole("dialog") });
  });
}

test("a provider added in the form takes the common snippet, and the switch keeps permissions and the user's own key", async () => {
  await withFormOverHandWritten(async ({ page, driver, home, dialog }) => {
    await dialog.getByLabel("Name").fill("Relay A");
    await dialog.getByLabel("Address (base URL)").fill("https://relay-a.example");
    await dialog.getByLabel("API key", { exact: true }).fill("sk-relay-a");
    await dialog.getByRole("button", { name: /More options/ }).click();
    assert.equal(await dialog.getByRole("switch", { name: /common snippet/ }).getAttribute("aria-checked"), "true");
    await dialog.getByText(/"permissions"/).waitFor();
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("status").getByText("Relay A added to Claude Code.").waitFor();

    await page.getByRole("button", { name: "Switch to Relay A" }).click();
    await page.getByRole("status").getByText("Claude Code now uses Relay A; restart Claude Code to apply.").waitFor();
    await waitUntil("Claude's file to name Relay A", () => claudeSettings(home).env.ANTHROPIC_BASE_URL === "https://relay-a.example");
    assert.deepEqual(claudeSettings(home).permissions, { allow: ["Bash(ls)"] });
    assert.deepEqual(claudeSettings(home).myOwnKey, { keep: true });
    // The focus stays on the button that was pressed, though it is now unavailable.
    await page.locator('ul.cards > li[aria-current="true"] .provider-name', { hasText: /^Relay A$/ }).waitFor();
    await focusComesTo(page, "Switch to Relay A");
    assert.equal(Object.values(await driver.call("get_providers", { app: "claude" })).find((p) => p.name === "Relay A").meta.commonConfigEnabled, true);
  });
});

test("the form names every missing field beside it and focuses the first; a switch that would lose settings asks first", async () => {
  await withFormOverHandWritten(async ({ page, driver, home, dialog }) => {
    await dialog.getByRole("button", { name: "Save" }).click();
    for (const text of ["Give the provider a name.", "Give the address the tool should talk to.", /Give the API key/]) await dialog.getByText(text).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), await dialog.getByLabel("Name").getAttribute("id"));
    assert.equal(await dialog.getByLabel("Name").getAttribute("aria-invalid"), "true");
    await dialog.getByLabel("Name").fill("Bare");
    await dialog.getByLabel("Address (base URL)").fill("relay.example");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.getByText("The address starts with http:// or https://.").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), await dialog.getByLabel("Address (base URL)").getAttribute("id"));
    // Closing a form with something typed asks first; discarded, the focus goes back to the button that opened it.
    await dialog.getByRole("button", { name: "Close" }).click();
    await page.getByRole("alertdialog", { name: "Discard what you typed?" }).getByRole("button", { name: "Discard" }).click();
    await page.locator("[role=dialog]").waitFor({ state: "detached" });
    await focusComesTo(page, "Add provider");

    // A provider that opted out of the snippet would drop what the file shares: the switch asks first.
    await driver.call("add_provider", { app: "claude", provider: { id: "bare", name: "Bare", settingsConfig: { env: { ANTHROPIC_AUTH_TOKEN: "b", ANTHROPIC_BASE_URL: "https://bare.example" } }, meta: { commonConfigEnabled: false } } });
    await page.getByRole("button", { name: "Import current" }).click();
    await page.getByRole("status").getByText(/import/i).waitFor();
    await page.getByRole("button", { name: "Switch to Bare" }).click();
    const ask = page.getByRole("alertdialog");
    await ask.getByText("permissions").waitFor();
    await ask.getByText("myOwnKey").waitFor();
    await ask.getByRole("button", { name: "Cancel" }).click();
    assert.equal(claudeSettings(home).env.ANTHROPIC_BASE_URL, "https://hand.example", "a cancelled switch writes nothing");
  });
});

test("Usage follows requests that pass while it is open, counts tokens as its tables do, shows the whole request log at 900 px, and 7 days are 7 labelled bars", async () => {
  const upstream = await jsonUpstream(200, () => anthropicMessage({ id: `msg_${Math.random()}`, model: "claude-sonnet-4-5-20250929-thinking-extended", usage: { input_tokens: 5, output_tokens: 2, cache_read_input_tokens: 3 } }));
  const ui = await UiSession.start();
  try {
    const { page, driver } = ui;
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    const settingsConfig = { env: { ANTHROPIC_AUTH_TOKEN: "sk-live", ANTHROPIC_BASE_URL: `http://127.0.0.1:${upstream.address().port}` } };
    await driver.call("add_provider", { app: "claude", provider: { id: "live", name: "Live relay for the whole team", settingsConfig } });
    await driver.call("switch_provider", { app: "claude", id: "live" });
    await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
    const proxy = JSON.parse(readFileSync(join(driver.home, ".claude/settings.json"), "utf8")).env.ANTHROPIC_BASE_URL;
    const send = async () => {
      const reply = await askProxy(proxy, "claude-sonnet-4-5-20250929-thinking-extended");
      assert.equal(reply.status, 200);
    };

    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Usage" }).click();
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Proxy" }).locator(".nav-badge").waitFor();
    const requests = page.locator(".tile").filter({ hasText: "Requests" }).locator("dd");
    await waitUntil("the empty totals", async () => (await requests.innerText()) === "0");
    // Time passes with the screen open: a range fixed when it opened would leave the next requests out.
    await new Promise((done) => setTimeout(done, 1200));
    await send();
    await waitUntil("the first request in the totals", async () => (await requests.innerText()) === "1");
    await send();
    await waitUntil("the second request in the totals", async () => (await requests.innerText()) === "2");
    // One count of tokens: the tile adds what went in and out, as the tables beneath do, and says the cache apart.
    const tokens = page.locator(".tile").filter({ hasText: "Tokens" });
    await waitUntil("the tokens of both requests", async () => (await tokens.locator("dd").first().innerText()) === "14");
    await tokens.getByText("in + out; 6 more read from cache").waitFor();
    const byProvider = page.getByRole("region", { name: "By provider" });
    await waitUntil("the provider table's tokens", async () => (await byProvider.getByRole("row").filter({ hasText: "Live relay for the whole team" }).innerText()).includes("14"));
    // At the window's narrowest, every column of the request log is in view.
    const log = page.getByRole("region", { name: "Request log" });
    await log.getByRole("columnheader", { name: "Latency" }).scrollIntoViewIfNeeded();
    const frame = await log.locator(".table-wrap").boundingBox();
    for (const column of ["Cost", "Latency"]) {
      const cell = await log.getByRole("columnheader", { name: column }).boundingBox();
      assert.ok(cell.x + cell.width <= frame.x + frame.width + 0.5, `${column} is cut off at 900 px`);
    }
    await page.screenshot({ path: join(artifactsFolder(), "usage-log-900.png"), fullPage: true });
    assert.equal(await log.locator(".table-wrap").evaluate((wrap) => wrap.scrollWidth <= wrap.clientWidth), true);

    const buckets = page.locator("figure.chart g.bucket");
    await waitUntil("the chart of both requests", async () => (await page.locator("figure.chart .bar").last().getAttribute("height")) === String(await page.locator("figure.chart .hit").last().getAttribute("height")));
    assert.equal(await buckets.count(), 7);
    const labels = await page.locator("figure.chart .x-label").allTextContents();
    assert.equal(labels.length, 7);
    assert.equal(new Set(labels).size, 7);
    for (const label of labels) assert.match(label, /^[A-Z][a-z]{2} \d{1,2}$/);
    // The value axis is labelled, and a bar tells its numbers on hover.
    await page.locator("figure.chart .y-tick text").first().waitFor();
    await buckets.last().hover();
    await page.locator(".chart-readout").getByText(/2 requests/).waitFor();
    assert.equal(await page.locator("figure.chart .x-label").last().textContent(), new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric" }).format(new Date()));
  } finally {
    await ui.close();
    upstream.close();
  }
});

test("a port in use is told in English with what to do, the error goes once the proxy runs, a takeover that starts it says so, and the queue shows failures", async () => {
  const holder = createServer();
  await new Promise((done) => holder.listen(0, "127.0.0.1", done));
  const down = await jsonUpstream(503, { error: { message: "down" } });
  const ui = await UiSession.start();
  try {
    const { page, driver } = ui;
    const config = await driver.call("get_global_proxy_config");
    await driver.call("update_global_proxy_config", { config: { ...config, listenAddress: "127.0.0.1", listenPort: holder.address().port } });
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Proxy" }).click();
    await page.getByRole("button", { name: "Start proxy" }).click();
    const alert = page.getByRole("alert").filter({ hasText: "The proxy's port is in use by another program" });
    await alert.waitFor();
    await alert.getByText(/Choose another port/).waitFor();
    // The core's own words are kept: in place when they read in English, else under Details.
    if (await alert.getByText("Details").count()) await alert.getByText("Details").click();
    await alert.getByText(/Address already in use/).waitFor();

    // Another port: the proxy starts from the takeover switch, which says so, and the old error is gone.
    await page.getByRole("spinbutton", { name: "Port" }).fill("0");
    await page.getByRole("button", { name: "Save" }).first().click();
    await page.getByRole("status").getByText("Proxy settings saved.").waitFor();
    const settingsConfig = { env: { ANTHROPIC_AUTH_TOKEN: "sk-down", ANTHROPIC_BASE_URL: `http://127.0.0.1:${down.address().port}` } };
    await driver.call("add_provider", { app: "claude", provider: { id: "down", name: "Down", settingsConfig } });
    await driver.call("switch_provider", { app: "claude", id: "down" });
    await page.getByRole("switch", { name: "Claude Code" }).click();
    await page.getByRole("status").getByText("The proxy was started to take Claude Code over.").waitFor();
    await page.getByText("Running").first().waitFor();
    assert.equal(await page.getByRole("alert").filter({ hasText: "port is in use" }).count(), 0);
    await page.locator("table.tool-rows").getByText("Down").waitFor();

    await driver.call("add_to_failover_queue", { appType: "claude", providerId: "down" });
    const proxy = JSON.parse(readFileSync(join(driver.home, ".claude/settings.json"), "utf8")).env.ANTHROPIC_BASE_URL;
    for (let i = 0; i < 6; i++) {
      await askProxy(proxy).then((reply) => reply.text());
    }
    await page.locator("table.tool-rows").getByText("503").waitFor({ timeout: 15000 });
    await page.reload();
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Proxy" }).click();
    const queue = page.locator("table").filter({ has: page.locator("caption", { hasText: "Failover queue" }) });
    await queue.getByText(/^\d+ failures$/).waitFor({ timeout: 15000 });
    assert.equal(await queue.getByText("Healthy").count(), 0);
    await queue.getByText(/Breaker/).first().waitFor();
    // The stored failure in the window's words; the upstream's own under Details, never read for its meaning.
    await queue.getByText("The last request failed; the upstream's words are under Details.").waitFor();
    await queue.locator(".health-error summary").first().click();
    await queue.locator(".health-error").getByText(/503/).first().waitFor();
    assert.doesNotMatch(await queue.locator(".health-error").innerText(), /[AP]M:|\d{4}-\d{2}-\d{2}/);

    // A second provider in the queue and failover on: the next request fails over, and the window says so.
    const up = await upstream(200);
    try {
      const upConfig = { env: { ANTHROPIC_AUTH_TOKEN: "sk-up", ANTHROPIC_BASE_URL: `http://127.0.0.1:${up.address().port}` } };
      await driver.call("add_provider", { app: "claude", provider: { id: "up", name: "Up", settingsConfig: upConfig } });
      await driver.call("add_to_failover_queue", { appType: "claude", providerId: "up" });
      await driver.call("set_auto_failover_enabled", { appType: "claude", enabled: true });
      const reply = await askProxy(proxy);
      assert.equal(reply.status, 200);
      await page.getByRole("status").getByText("The proxy failed over: Claude Code now uses Up.").waitFor({ timeout: 15000 });
    } finally {
      up.close();
    }
  } finally {
    await ui.close();
    holder.close();
    down.close();
  }
});

/** An upstream on loopback that answers every request with `status`, as an Anthropic provider would. */
function upstream(status) {
  return jsonUpstream(status, status === 200 ? anthropicMessage({ id: "msg_up" }) : { type: "error", error: { type: "overloaded_error", message: "down" } });
}

/** Down, then Up, in Claude Code's failover queue, Down current, and Claude Code taken over; failover still off. */
async function queueOfDownAndUp(driver, down, up) {
  for (const [id, name, server] of [["down", "Down", down], ["up", "Up", up]]) {
    const settingsConfig = { env: { ANTHROPIC_AUTH_TOKEN: `sk-${id}`, ANTHROPIC_BASE_URL: `http://127.0.0.1:${server.address().port}` } };
    await driver.call("add_provider", { app: "claude", provider: { id, name, settingsConfig } });
    await driver.call("add_to_failover_queue", { appType: "claude", providerId: id });
  }
  await driver.call("switch_provider", { app: "claude", id: "down" });
  await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
  await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
}

test("what the core tells while the page is loading is shown once the page listens", async () => {
  const [down, up] = await Promise.all([upstream(503), upstream(200)]);
  const ui = await UiSession.start();
  try {
    const { page, driver } = ui;
    await queueOfDownAndUp(driver, down, up);
    // The page's script is held back while the core tells something: the page cannot listen yet.
    let loading;
    const reached = new Promise((done) => (loading = done));
    let release;
    const held = new Promise((done) => (release = done));
    await page.route(/\/assets\/index-[^/]*\.js$/, async (route) => {
      loading();
      await held;
      await route.continue();
    });
    const reloaded = page.reload();
    await reached;
    await driver.call("set_auto_failover_enabled", { appType: "claude", enabled: true });
    release();
    await reloaded;
    await page.getByRole("status").getByText("Failover is on: Claude Code now uses Down, the first of its queue.").waitFor({ timeout: 15000 });
  } finally {
    await ui.close();
    down.close();
    up.close();
  }
});

test("each failure of the queue's first provider that the failover saves is told, in one notice that counts them while it is shown", async () => {
  const [down, up] = await Promise.all([upstream(503), upstream(200)]);
  const ui = await UiSession.start();
  try {
    const { page, driver } = ui;
    await queueOfDownAndUp(driver, down, up);
    await driver.call("set_auto_failover_enabled", { appType: "claude", enabled: true });
    const proxy = claudeSettings(driver.home).env.ANTHROPIC_BASE_URL;
    const ask = async () => {
      const reply = await askProxy(proxy);
      assert.equal(reply.status, 200, await reply.text());
    };
    const notices = page.getByRole("status");
    const saved = notices.locator(".notice").filter({ hasText: "failed at Down" });

    // The first save makes Up current, and the switch says so.
    await ask();
    await notices.getByText("The proxy failed over: Claude Code now uses Up.").waitFor({ timeout: 15000 });
    // Down is still first in the queue: every request tries it again, and each failure it makes is told.
    await ask();
    await notices.getByText("A request of Claude Code failed at Down; the proxy sent it on to Up, which answered.").waitFor({ timeout: 15000 });
    await ask();
    await notices.getByText("2 requests of Claude Code failed at Down; the proxy sent each on to Up, which answered.").waitFor({ timeout: 15000 });
    assert.equal(await saved.count(), 1, "a repeat takes the place of its notice rather than pile up beside it");
    // Once dismissed, the next failure is told anew.
    await saved.getByRole("button", { name: "Dismiss" }).click();
    await saved.waitFor({ state: "detached" });
    await ask();
    await notices.getByText("A request of Claude Code failed at Down; the proxy sent it on to Up, which answered.").waitFor({ timeout: 15000 });
    assert.equal(await saved.count(), 1);
  } finally {
    await ui.close();
    down.close();
    up.close();
  }
});

test("small things: tabs keep their width when chosen, Settings shows the version and a build without an update channel says so calmly, in either language", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    const tabs = page.getByRole("radiogroup", { name: "Tool" });
    const widths = () => tabs.getByRole("radio").evaluateAll((radios) => radios.map((radio) => radio.getBoundingClientRect().width));
    const before = await widths();
    await tabs.getByRole("radio", { name: "Codex" }).click();
    assert.deepEqual(await widths(), before, "a bold tab takes no more room");

    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Settings" }).click();
    await page.getByText(/^Quilvane \d+\.\d+\.\d+$/).waitFor();
    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.getByRole("status").filter({ hasText: "This build has no update channel" }).waitFor();
    // The core's words are Chinese-led: kept, folded under Details.
    const channel = page.getByRole("status").filter({ hasText: "This build has no update channel" });
    assert.doesNotMatch(await channel.innerText(), /[\u3400-\u9fff]/);
    await channel.getByText("Details").click();
    await page.getByText(/no update address is configured/).waitFor();
    assert.equal(await page.getByRole("alert").count(), 0, "no error is raised for a build made without updates");

    await driver.call("save_settings", { settings: { ...(await driver.call("get_settings")), language: "zh" } });
    await page.reload();
    await page.getByRole("navigation", { name: "页面" }).getByRole("button", { name: "设置" }).click();
    await page.getByRole("button", { name: "检查更新" }).click();
    await page.getByRole("status").filter({ hasText: "此版本没有更新渠道" }).waitFor();
  });
});

test("a provider in another format than its tool says it needs the proxy, in the form and on switching, and offers the takeover", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    await page.getByRole("button", { name: "Add provider" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("Name").fill("Chat relay");
    await dialog.getByLabel("Address (base URL)").fill("https://chat.example/v1");
    await dialog.getByLabel("API key", { exact: true }).fill("sk-chat");
    await dialog.getByRole("button", { name: /More options/ }).click();
    await dialog.getByLabel("API format").selectOption({ label: "OpenAI Chat Completions" });
    await dialog.getByText(/Claude Code speaks Anthropic Messages; this provider speaks OpenAI Chat Completions/).waitFor();
    await dialog.getByRole("button", { name: "Take over Claude Code" }).waitFor();
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("listitem").filter({ hasText: "Chat relay" }).getByText("through the proxy").waitFor();

    const switchTo = page.getByRole("button", { name: "Switch to Chat relay" });
    if ((await switchTo.getAttribute("aria-disabled")) !== "true") await switchTo.click();
    else await driver.call("switch_provider", { app: "claude", id: Object.values(await driver.call("get_providers", { app: "claude" })).find((p) => p.name === "Chat relay").id });
    await page.getByRole("button", { name: "Take over Claude Code" }).click();
    await page.getByRole("status").getByText(/Claude Code over\.|taken over by the proxy/).waitFor();
    assert.equal((await driver.call("get_proxy_takeover_status")).claude, true);

    // Given its own settings back, Claude Code would reach nothing: the release says so first, and a Cancel
    // keeps the takeover; so does the proxy's stop.
    await page.getByRole("navigation").getByRole("button", { name: "Proxy" }).click();
    await page.getByRole("switch", { name: "Claude Code" }).click();
    const ask = page.getByRole("alertdialog");
    await ask.getByText("Claude Code: Chat relay speaks OpenAI Chat Completions").waitFor();
    await page.screenshot({ path: join(artifactsFolder(), "release-foreign-format.png") });
    await ask.getByRole("button", { name: "Cancel" }).click();
    assert.equal((await driver.call("get_proxy_takeover_status")).claude, true);
    await page.getByRole("button", { name: "Stop and restore" }).click();
    await ask.getByText("Claude Code: Chat relay speaks OpenAI Chat Completions").waitFor();
    await ask.getByRole("button", { name: "Give back anyway" }).click();
    await page.getByRole("status").getByText("The proxy is stopped; every tool has its own settings back.").waitFor();
    assert.equal((await driver.call("get_proxy_takeover_status")).claude, false);
  });
});

test("a Codex switch that would drop hand-written settings and comments of config.toml names them first, and goes ahead only when told", async () => {
  const home = homeWith({
    ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "sk-hand" }),
    ".codex/config.toml": '# my Codex settings\n\nmodel_provider = "relay"\nmodel = "gpt-5"\napproval_policy = "never"\n\n[model_providers.relay]\nname = "relay"\nbase_url = "https://relay.example/v1"  # the office relay\nwire_api = "responses"\n\n[profiles.fast]\nmodel = "o4"\n',
  });
  await withUi({ home }, async (ui) => {
    const { page, driver } = ui;
    const config = 'model_provider = "other"\n\n[model_providers.other]\nname = "other"\nbase_url = "https://other.example/v1"\nwire_api = "responses"\n';
    await driver.call("add_provider", { app: "codex", provider: { id: "other", name: "Other", settingsConfig: { auth: { OPENAI_API_KEY: "sk-other" }, config }, meta: { commonConfigEnabled: false } } });
    await page.getByRole("radiogroup", { name: "Tool" }).getByRole("radio", { name: "Codex" }).click();
    await page.getByRole("button", { name: "Switch to Other" }).click();
    const ask = page.getByRole("alertdialog");
    await ask.getByText("approval_policy").waitFor();
    await ask.getByText("profiles").waitFor();
    assert.equal(await ask.getByText("model_providers").count(), 0, "what names the provider is no loss");
    // The comments go with the provider the switch leaves.
    await ask.getByText("# my Codex settings").waitFor();
    await ask.getByText("# the office relay").waitFor();
    await ask.getByRole("button", { name: "Switch anyway" }).click();
    await page.getByRole("status").getByText("Codex now uses Other; restart Codex to apply.").waitFor();
    assert.equal(await driver.call("get_current_provider", { app: "codex" }), "other");
  });
});

test("a common snippet too long for its preview scrolls there and is reached from the keyboard", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    const long = Object.fromEntries(Array.from({ length: 30 }, (_, index) => [`setting${index}`, `value ${index}`]));
    await driver.call("set_common_config_snippet", { appType: "claude", snippet: JSON.stringify(long, null, 2) });
    await page.reload();
    await page.getByRole("button", { name: "Add provider" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: /More options/ }).click();
    const preview = dialog.getByLabel("The common snippet", { exact: true });
    await preview.waitFor();
    assert.ok(await preview.evaluate((element) => element.scrollHeight > element.clientHeight), "the preview scrolls");
    await preview.focus();
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), "PRE");
    assert.deepEqual(await ui.seriousFindings(), []);
  });
});

import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { Driver } from "./support/driver.mjs";
import { serveVendors } from "./support/fake-vendor.mjs";

/** Starts the vendor, points a test home at it and starts the driver there. */
async function vendorHome() {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  const vendor = await serveVendors(home, mkdtempSync(join(tmpdir(), "quilvane-ca-")));
  return { home, vendor };
}

test("each kind of account signs in through the driver, survives a restart and is gone after log-out", async () => {
  const { home, vendor: { server, lists } } = await vendorHome();
  const stores = { github_copilot: "copilot_auth.json", codex_oauth: "codex_oauth_auth.json", xai_oauth: "xai_oauth_auth.json" };
  try {
    const first = await Driver.start({ home });
    for (const provider of Object.keys(stores)) {
      const code = await first.call("auth_start_login", { authProvider: provider });
      assert.equal(code.provider, provider);
      const account = await first.call("auth_poll_for_account", { authProvider: provider, deviceCode: code.device_code });
      assert.equal(account.is_default, true, provider);
      const file = join(home, ".quilvane", stores[provider]);
      assert.equal(statSync(file).mode & 0o777, 0o600, `${provider} store is for its owner only`);
    }
    // The xAI model list, sorted by id with equal ids in answer order; a key given twice spoils the answer.
    lists.xai = '{"data":[{"id":"grok-b"},{"id":"grok-a","owned_by":"xai","note":1},{"id":"grok"},{"id":"grok-a"}]}';
    assert.deepEqual(await first.call("get_xai_oauth_models", {}), [
      { id: "grok", ownedBy: null }, { id: "grok-a", ownedBy: "xai" }, { id: "grok-a", ownedBy: null }, { id: "grok-b", ownedBy: null }]);
    for (const list of ['{"data":[{"id":"grok-a","id":"grok-b"}]}', '{"data":[{"id":"grok","owned_by":"a","owned_by":"b"}]}', '{"data":[],"data":[{"id":"grok"}]}']) {
      lists.xai = list;
      await assert.rejects(first.call("get_xai_oauth_models", {}), /^Error: xAI models response was not valid JSON$/, list);
    }
    await first.quit();

    const second = await Driver.start({ home });
    const logins = {};
    for (const provider of Object.keys(stores)) {
      const status = await second.call("auth_get_status", { authProvider: provider });
      assert.equal(status.authenticated, true, provider);
      logins[provider] = status.accounts.map((account) => account.login);
    }
    assert.deepEqual(logins, { github_copilot: ["octocat"], codex_oauth: ["dev@example.com"], xai_oauth: ["grok@example.com"] });
    assert.equal(await second.call("copilot_get_token"), "copilot-e2e-secret");
    for (const provider of Object.keys(stores)) {
      assert.equal(await second.call("auth_logout", { authProvider: provider }), null);
      assert.equal(existsSync(join(home, ".quilvane", stores[provider])), false, provider);
    }
    await second.quit();

    const log = readFileSync(join(home, ".quilvane", "logs", "quilvane.log"), "utf8");
    for (const secret of ["gho_e2e_secret", "copilot-e2e-secret", "cx-e2e-access", "cx-e2e-refresh", "xai-e2e-refresh"]) {
      assert.equal(log.includes(secret), false, `${secret} stays out of the log`);
    }
  } finally {
    server.close();
    rmSync(home, { recursive: true, force: true });
  }
});

test("the proxy serves Copilot-, ChatGPT- and xAI-bound Claude providers with the signed-in accounts' tokens", async () => {
  const { home, vendor } = await vendorHome();
  // A user of Claude Code, whose settings the takeover takes.
  mkdirSync(join(home, ".claude"), { recursive: true });
  writeFileSync(join(home, ".claude", "settings.json"), JSON.stringify({ env: { ANTHROPIC_BASE_URL: "https://api.anthropic.com" } }));
  const driver = await Driver.start({ home });
  try {
    const bound = {};
    for (const provider of ["github_copilot", "codex_oauth", "xai_oauth"]) {
      const code = await driver.call("auth_start_login", { authProvider: provider });
      bound[provider] = (await driver.call("auth_poll_for_account", { authProvider: provider, deviceCode: code.device_code })).id;
    }
    const bases = { github_copilot: "https://api.githubcopilot.com", codex_oauth: "https://chatgpt.com/backend-api/codex", xai_oauth: "https://api.x.ai/v1" };
    for (const [id, type] of [["copilot", "github_copilot"], ["chatgpt", "codex_oauth"], ["grok", "xai_oauth"]]) {
      const provider = {
        id, name: id,
        settingsConfig: { env: { ANTHROPIC_BASE_URL: bases[type], ANTHROPIC_AUTH_TOKEN: "placeholder" } },
        meta: { providerType: type, authBinding: { source: "managed_account", authProvider: type, accountId: bound[type] } },
      };
      assert.equal(await driver.call("add_provider", { app: "claude", provider }), true);
    }
    // A provider bound to an account is reached only through the takeover: the takeover comes first.
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true }), { warnings: [] });
    await driver.call("switch_provider", { app: "claude", id: "copilot" });
    const { port } = await driver.call("get_proxy_status");

    const ask = async () => {
      const reply = await fetch(`http://127.0.0.1:${port}/v1/messages`, {
        method: "POST",
        headers: { "content-type": "application/json", "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" },
        body: JSON.stringify({ model: "claude-sonnet-4-5", max_tokens: 64, messages: [{ role: "user", content: "hi" }] }),
      });
      const text = await reply.text();
      assert.equal(reply.status, 200, text);
      return JSON.parse(text);
    };
    const fromCopilot = await ask();
    assert.equal(fromCopilot.content[0].text, "from copilot");
    await driver.call("switch_provider", { app: "claude", id: "chatgpt" });
    const fromChatgpt = await ask();
    assert.equal(fromChatgpt.type, "message");
    assert.equal(fromChatgpt.content[0].text, "from chatgpt");
    await driver.call("switch_provider", { app: "claude", id: "grok" });
    assert.equal((await ask()).content[0].text, "from xai");

    const [copilot, chatgpt, grok] = vendor.modelRequests;
    assert.equal(vendor.modelRequests.length, 3);
    assert.equal(copilot.headers.authorization, "Bearer copilot-e2e-secret");
    assert.equal(copilot.headers["x-api-key"], undefined);
    assert.equal(chatgpt.headers.authorization, "Bearer cx-e2e-access");
    assert.equal(chatgpt.headers["chatgpt-account-id"], "ws-1");
    assert.match(grok.headers.authorization, /^Bearer [\w-]+\.[\w-]+\.s$/);
    // The takeover ends once the current provider is one the tool reaches alone.
    await driver.call("switch_provider", { app: "claude", id: "default" });
    assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: false }), { warnings: [] });
  } finally {
    await driver.quit();
    vendor.server.close();
    rmSync(home, { recursive: true, force: true });
  }
});

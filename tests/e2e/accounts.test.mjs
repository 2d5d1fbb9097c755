import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync, existsSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { Driver } from "./support/driver.mjs";

/** A certificate authority for this run and a certificate for 127.0.0.1 signed by it. */
function makeCertificates(folder) {
  const run = (...args) => execFileSync("openssl", args, { cwd: folder, stdio: "ignore" });
  run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test Authority",
    "-keyout", "ca.key", "-out", "ca.pem");
  run("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
    "-out", "server.csr");
  writeFileSync(join(folder, "san.ext"), "subjectAltName=IP:127.0.0.1\n");
  run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
    "-extfile", "san.ext", "-out", "server.pem");
  return {
    authority: readFileSync(join(folder, "ca.pem")),
    key: readFileSync(join(folder, "server.key")),
    cert: readFileSync(join(folder, "server.pem")),
  };
}

const jwt = (claims) =>
  `${Buffer.from('{"alg":"none"}').toString("base64url")}.${Buffer.from(JSON.stringify(claims)).toString("base64url")}.s`;

/** A ChatGPT backend's event stream for one short text answer. */
function responsesEvents(text) {
  const item = { id: "msg_1", type: "message", role: "assistant", status: "completed", content: [{ type: "output_text", text, annotations: [] }] };
  const response = { id: "resp_1", object: "response", model: "gpt-5", status: "completed", output: [item], usage: { input_tokens: 3, output_tokens: 2, total_tokens: 5 } };
  const events = [
    { type: "response.created", response: { ...response, status: "in_progress", output: [] } },
    { type: "response.output_item.added", output_index: 0, item: { ...item, status: "in_progress", content: [] } },
    { type: "response.content_part.added", item_id: "msg_1", output_index: 0, content_index: 0, part: { type: "output_text", text: "", annotations: [] } },
    { type: "response.output_text.delta", item_id: "msg_1", output_index: 0, content_index: 0, delta: text },
    { type: "response.output_text.done", item_id: "msg_1", output_index: 0, content_index: 0, text },
    { type: "response.content_part.done", item_id: "msg_1", output_index: 0, content_index: 0, part: item.content[0] },
    { type: "response.output_item.done", output_index: 0, item },
    { type: "response.completed", response },
  ];
  return events.map((event) => `event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n`).join("");
}

/**
 * The three vendors in one server; every sign-in is approved at its first poll. It also serves the Copilot
 * API and the ChatGPT backend, answering only the accounts' own tokens, and keeps what the models were sent.
 */
function fakeVendor(certificates) {
  const seen = [];
  const modelRequests = [];
  const server = createServer({ key: certificates.key, cert: certificates.cert }, (request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      seen.push(request.url);
      const origin = `https://127.0.0.1:${server.address().port}`;
      const form = new URLSearchParams(body);
      const reply = (status, value) => {
        response.writeHead(status, { "Content-Type": "application/json" });
        response.end(JSON.stringify(value));
      };
      const chatgpt = { sub: "user-1", email: "dev@example.com", "https://api.openai.com/auth": { chatgpt_account_id: "ws-1" } };
      const xai = { sub: "xai-1", email: "grok@example.com" };
      if (request.method === "POST" && request.url.endsWith("/chat/completions")) {
        modelRequests.push({ url: request.url, headers: request.headers });
        if (request.headers.authorization !== "Bearer copilot-e2e-secret") return reply(401, { error: "bad token" });
        return reply(200, {
          id: "chatcmpl-1", object: "chat.completion", model: "gpt-4o",
          choices: [{ index: 0, message: { role: "assistant", content: "from copilot" }, finish_reason: "stop" }],
          usage: { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 },
        });
      }
      if (request.method === "POST" && request.url === "/backend-api/codex/responses") {
        modelRequests.push({ url: request.url, headers: request.headers });
        if (request.headers.authorization !== "Bearer cx-e2e-access") return reply(401, { error: "bad token" });
        response.writeHead(200, { "Content-Type": "text/event-stream" });
        return response.end(responsesEvents("from chatgpt"));
      }
      switch (request.url) {
        case "/login/device/code":
          return reply(200, { device_code: "gh-d", user_code: "GH", verification_uri: `${origin}/device`, expires_in: 900, interval: 5 });
        case "/login/oauth/access_token":
          return reply(200, { access_token: "gho_e2e_secret" });
        case "/user":
          return reply(200, { login: "octocat", id: 42 });
        case "/copilot_internal/v2/token":
          return reply(200, { token: "copilot-e2e-secret", expires_at: Math.floor(Date.now() / 1000) + 3600 });
        case "/api/accounts/deviceauth/usercode":
          return reply(200, { device_auth_id: "cx-d", user_code: "CX", interval: 5 });
        case "/api/accounts/deviceauth/token":
          return reply(200, { authorization_code: "code", code_verifier: "verifier" });
        case "/oauth/token":
          return reply(200, { access_token: "cx-e2e-access", refresh_token: "cx-e2e-refresh", id_token: jwt(chatgpt), expires_in: 3600 });
        case "/.well-known/openid-configuration":
          return reply(200, { issuer: origin, token_endpoint: `${origin}/xai/token`, device_authorization_endpoint: `${origin}/xai/device` });
        case "/xai/device":
          return reply(200, { device_code: "xai-d", user_code: "XAI", verification_uri: `${origin}/activate`, expires_in: 600 });
        case "/xai/token":
          if (form.get("grant_type") === "refresh_token") return reply(400, { error: "invalid_grant" });
          return reply(200, { access_token: jwt(xai), refresh_token: "xai-e2e-refresh", id_token: jwt(xai), expires_in: 3600 });
        default:
          return reply(404, { error: "not_found" });
      }
    });
  });
  return { server, seen, modelRequests };
}

/** Starts the vendor, points a test home at it and starts the driver there. */
async function vendorHome() {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  const certificates = makeCertificates(mkdtempSync(join(tmpdir(), "quilvane-ca-")));
  const vendor = fakeVendor(certificates);
  await new Promise((resolve) => vendor.server.listen(0, "127.0.0.1", resolve));
  const host = `127.0.0.1:${vendor.server.address().port}`;
  writeFileSync(join(home, "trust-roots.pem"), certificates.authority);
  writeFileSync(join(home, "oauth-vendors.json"), JSON.stringify({
    githubDomain: host, githubApiBaseUrl: `https://${host}`, copilotApiBaseUrl: `https://${host}`,
    openaiAuthHost: host, xaiAuthHost: host, chatgptCodexBaseUrl: `https://${host}/backend-api/codex`,
  }));
  return { home, vendor };
}

test("each kind of account signs in through the driver, survives a restart and is gone after log-out", async () => {
  const { home, vendor: { server } } = await vendorHome();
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

test("the proxy serves Copilot- and ChatGPT-bound Claude providers with the signed-in accounts' tokens", async () => {
  const { home, vendor } = await vendorHome();
  const driver = await Driver.start({ home });
  try {
    const bound = {};
    for (const provider of ["github_copilot", "codex_oauth"]) {
      const code = await driver.call("auth_start_login", { authProvider: provider });
      bound[provider] = (await driver.call("auth_poll_for_account", { authProvider: provider, deviceCode: code.device_code })).id;
    }
    const bases = { github_copilot: "https://api.githubcopilot.com", codex_oauth: "https://chatgpt.com/backend-api/codex" };
    for (const [id, type] of [["copilot", "github_copilot"], ["chatgpt", "codex_oauth"]]) {
      const provider = {
        id, name: id,
        settingsConfig: { env: { ANTHROPIC_BASE_URL: bases[type], ANTHROPIC_AUTH_TOKEN: "placeholder" } },
        meta: { providerType: type, authBinding: { source: "managed_account", authProvider: type, accountId: bound[type] } },
      };
      assert.equal(await driver.call("add_provider", { app: "claude", provider }), true);
    }
    await driver.call("switch_provider", { app: "claude", id: "copilot" });
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    assert.equal(await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true }), null);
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

    const [copilot, chatgpt] = vendor.modelRequests;
    assert.equal(vendor.modelRequests.length, 2);
    assert.equal(copilot.headers.authorization, "Bearer copilot-e2e-secret");
    assert.equal(copilot.headers["x-api-key"], undefined);
    assert.equal(chatgpt.headers.authorization, "Bearer cx-e2e-access");
    assert.equal(chatgpt.headers["chatgpt-account-id"], "ws-1");
    assert.equal(await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: false }), null);
  } finally {
    await driver.quit();
    vendor.server.close();
    rmSync(home, { recursive: true, force: true });
  }
});

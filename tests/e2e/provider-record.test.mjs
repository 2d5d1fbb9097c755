// Every place a provider's address and key can sit, for each tool the proxy takes over, read by every reader
// of a provider: the form's record, the stream check (which asks the address itself, with no key) and the
// proxy's upstream request, as the fake provider received them. The oracle is their agreement: each reader
// reaches the one address the form shows, the proxy with the one key it shows (or, for a key read from a
// variable, that variable's value).
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { Driver } from "./support/driver.mjs";
import { codexConfig, liveOf } from "./support/taken_over_files.mjs";
import { FakeProvider } from "./support/fake-provider.mjs";

const json = (body) => JSON.stringify(body);
const VARIABLE = "QUILVANE_E2E_RECORD_KEY";
const VARIABLE_KEY = "sk-from-the-variable";

// Each shape: the settings for an address `url` and a key `key`, and the key each reader must send.
const shapes = [
  { app: "claude", label: "env, auth token", settings: (url, key) => ({ env: { ANTHROPIC_BASE_URL: url, ANTHROPIC_AUTH_TOKEN: key } }) },
  { app: "claude", label: "a top-level base_url", settings: (url, key) => ({ base_url: url, env: { ANTHROPIC_API_KEY: key } }) },
  { app: "claude", label: "a top-level baseURL beside a blank env address", settings: (url, key) => ({ baseURL: url, env: { ANTHROPIC_BASE_URL: " ", ANTHROPIC_API_KEY: key } }) },
  { app: "claude", label: "a blank auth token beside a real API key", settings: (url, key) => ({ env: { ANTHROPIC_BASE_URL: url, ANTHROPIC_AUTH_TOKEN: " ", ANTHROPIC_API_KEY: key } }) },
  { app: "claude", label: "a top-level apiKey", settings: (url, key) => ({ env: { ANTHROPIC_BASE_URL: url }, apiKey: key }) },
  { app: "claude", label: "an OpenRouter key", settings: (url, key) => ({ env: { ANTHROPIC_BASE_URL: url, OPENROUTER_API_KEY: key } }) },
  { app: "codex", label: "its table, the key in auth.json", settings: (url, key) => ({ auth: { OPENAI_API_KEY: key }, config: codexConfig(`${url}/v1`) }), path: "/v1" },
  {
    app: "codex",
    label: "the table's bearer token",
    settings: (url, key) => ({ auth: {}, config: `${codexConfig(`${url}/v1`)}experimental_bearer_token = "${key}"\n` }),
    path: "/v1",
  },
  {
    app: "codex",
    label: "the key from the variable its env_key names",
    settings: (url) => ({ auth: {}, config: `${codexConfig(`${url}/v1`)}env_key = "${VARIABLE}"\n` }),
    path: "/v1",
    variable: true,
  },
  { app: "gemini", label: "env", settings: (url, key) => ({ env: { GEMINI_API_KEY: key, GOOGLE_GEMINI_BASE_URL: url, GEMINI_MODEL: "gemini-2.5-pro" }, config: {} }) },
];

// One request as each tool's client sends it to the proxy.
const asks = {
  claude: (base) => [
    `${base}/v1/messages`,
    { "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" },
    { model: "claude-sonnet-4-5", max_tokens: 16, messages: [{ role: "user", content: "hello" }] },
  ],
  codex: (base) => [`${base}/responses`, { authorization: "Bearer PROXY_MANAGED" }, { model: "gpt-5", input: "hello" }],
  gemini: (base) => [
    `${base}/v1beta/models/gemini-2.5-pro:generateContent`,
    { "x-goog-api-key": "PROXY_MANAGED" },
    { contents: [{ role: "user", parts: [{ text: "hello" }] }] },
  ],
};

describe("each shape of a provider reads the same for the form, the stream check and the proxy", { concurrency: 3 }, () => {
  shapes.forEach((shape, index) => {
    test(`${shape.app}: ${shape.label}`, async () => {
      const key = shape.variable ? VARIABLE_KEY : `sk-shape-${index}`;
      const provider = await FakeProvider.start({ key });
      const driver = await Driver.start({ env: { [VARIABLE]: VARIABLE_KEY } });
      try {
        const prefix = `/shape${index}`;
        const url = `${provider.url}${prefix}`;
        const settingsConfig = shape.settings(url, key);
        const address = url + (shape.path ?? "");
        const within = (request) => request.path === prefix || request.path.startsWith(`${prefix}/`);
        const seen = () => provider.requests.filter((r) => r.authorized && within(r));
        const detail = () => json(provider.requests.map(({ method, path, authorized, status, headers }) => ({ method, path, authorized, status, headers })));

        // The form.
        const [read] = await driver.call("read_provider_fields", { app: shape.app, settings: [settingsConfig] });
        assert.equal(read.url, address, json(read));
        if (shape.variable) assert.equal(read.keyAt, `$${VARIABLE}`, json(read));
        else assert.equal(read.key, key, json(read));

        await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
        assert.equal(await driver.call("add_provider", { app: shape.app, provider: { id: "shape", name: "Shape", settingsConfig } }), true);
        await driver.call("switch_provider", { app: shape.app, id: "shape" });

        // The stream check.
        const checked = await driver.call("stream_check_provider", { appType: shape.app, providerId: "shape" });
        assert.equal(checked.success, true, `${json(checked)} ${detail()}`);
        const address_path = new URL(address).pathname;
        assert.ok(provider.requests.some((r) => r.method === "GET" && r.path === address_path), `the stream check asked the form's address: ${detail()}`);

        // The proxy's upstream request.
        const before = seen().length;
        assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: shape.app, enabled: true }), { warnings: [] });
        const [target, headers, body] = asks[shape.app](liveOf[shape.app](driver.home).url);
        const answer = await fetch(target, { method: "POST", headers: { "content-type": "application/json", ...headers }, body: json(body) });
        assert.equal(answer.status, 200, `${await answer.clone().text()} ${detail()}`);
        await answer.text();
        assert.equal(seen().length, before + 1, `the proxy reached the form's address with its key: ${detail()}`);
        assert.ok(provider.requests.every(within), `nothing went anywhere else: ${detail()}`);
      } finally {
        await driver.quit();
        await provider.close();
      }
    });
  });
});

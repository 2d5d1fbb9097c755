// OpenCode, Pi and OpenClaw, each in a fresh home configured only by the files a plain switch wrote, complete
// a turn with two tool calls at once against the strict fake provider, in each of the four provider formats:
// what Quilvane writes into their files is proven by the tools themselves.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { describe, test } from "node:test";

import { createServer } from "node:net";

import { Driver } from "./support/driver.mjs";
import { FakeProvider, FINAL_ANSWER } from "./support/fake-provider.mjs";
import { serveVendors } from "./support/fake-vendor.mjs";
import { freePort } from "./support/free_port.mjs";
import { grokConfig } from "./support/taken_over_files.mjs";
import { addProvider, KEY, MARKER, providerSettings, runClient, SECOND_MARKER, takeOver, withDriver } from "./support/real-clients.mjs";

const cells = [];
for (const app of ["opencode", "pi", "openclaw"]) {
  for (const format of ["chat", "responses", "anthropic", "gemini"]) cells.push({ app, format });
}

// Each cell has its own home, driver and provider, so they run side by side.
describe("the additive tools after a plain switch", { concurrency: 4 }, () => {
  for (const { app, format } of cells) {
    test(`${app} completes two parallel tool calls against the strict ${format} provider`, async () => {
      const provider = await FakeProvider.start({ key: KEY, parallel: true, harsh: true });
      try {
        await withDriver(async (driver) => {
          await addProvider(driver, app, "fake", provider.url, { apiFormat: format });
          await driver.call("switch_provider", { app, id: "fake" });
          const run = await runClient(app, driver.home, [provider], "Read marker.txt and second.txt, both at once.");
          const detail = `${run.stdout}\n${run.stderr}\n${JSON.stringify(provider.requests.map(({ path, status, answered }) => ({ path, status, answered })))}`;
          assert.equal(run.code, 0, detail);
          assert.ok(run.stdout.includes(FINAL_ANSWER), detail);
          const served = provider.served(format);
          assert.ok(served.length > 0 && served.length === provider.requests.length, detail);
          const last = served.at(-1);
          assert.equal(last.callCount, 2, detail);
          assert.equal(last.toolResults.length, 2, detail);
          assert.ok(last.toolResults.some((text) => text.includes(MARKER)), detail);
          assert.ok(last.toolResults.some((text) => text.includes(SECOND_MARKER)), detail);
        });
      } finally {
        await provider.close();
      }
    });
  }
});

// The switch's promise, tool by tool, in the environments people have: after a switch from A to B, and under
// the takeover and after its release, the real tool's next requests go to B alone, with B's key, and carry
// nothing of A's nor of the user's shell. A is the provider the first start found in the tool's own files.
const SHELL_KEY = "sk-shell-own-key";
const A_KEY = "sk-of-a-provider";
const A_SECRET = "secret-of-a";

/** The tool's files as the user had them before the first start, pointing at A. */
const firstFiles = {
  claude: (a, extra) => ({ ".claude/settings.json": JSON.stringify({ env: { ANTHROPIC_BASE_URL: a.url, ANTHROPIC_AUTH_TOKEN: A_KEY, ...extra } }) }),
  gemini: (a, extra) => ({
    ".gemini/.env": Object.entries({ GEMINI_API_KEY: A_KEY, GOOGLE_GEMINI_BASE_URL: a.url, GEMINI_MODEL: "gemini-2.5-pro", ...extra }).map(([k, v]) => `${k}=${v}`).join("\n") + "\n",
    ".gemini/settings.json": JSON.stringify({ security: { auth: { selectedType: "gemini-api-key" } } }),
  }),
};

// What the user's environment holds beside A: an official key exported in the shell, or something of A's
// that the first start could take for common (a header with A's secret, a backend switch onto A's gateway).
const environments = {
  claude: {
    "an ANTHROPIC_API_KEY in the shell": { shell: { ANTHROPIC_API_KEY: SHELL_KEY } },
    "A's secret in ANTHROPIC_CUSTOM_HEADERS": { files: (a) => firstFiles.claude(a, { ANTHROPIC_CUSTOM_HEADERS: `X-Relay-Key: ${A_SECRET}` }) },
    "A's Bedrock gateway": {
      files: (a) => firstFiles.claude(a, { CLAUDE_CODE_USE_BEDROCK: "1", CLAUDE_CODE_SKIP_BEDROCK_AUTH: "1", AWS_REGION: "us-east-1", ANTHROPIC_BEDROCK_BASE_URL: a.url }),
    },
  },
  gemini: {
    "A's secret in GEMINI_CLI_CUSTOM_HEADERS": { files: (a) => firstFiles.gemini(a, { GEMINI_CLI_CUSTOM_HEADERS: `X-Relay-Key: ${A_SECRET}` }) },
  },
  codex: { "an OPENAI_API_KEY in the shell": { shell: { OPENAI_API_KEY: SHELL_KEY } } },
  opencode: { "OPENAI_API_KEY and ANTHROPIC_API_KEY in the shell": { shell: { OPENAI_API_KEY: SHELL_KEY, ANTHROPIC_API_KEY: SHELL_KEY } } },
  openclaw: { "OPENAI_API_KEY and ANTHROPIC_API_KEY in the shell": { shell: { OPENAI_API_KEY: SHELL_KEY, ANTHROPIC_API_KEY: SHELL_KEY } } },
};

/** The format B speaks to the tool without conversion. */
const nativeFormat = { claude: "anthropic", gemini: "gemini", codex: "responses", opencode: "chat", openclaw: "chat" };
const takesOver = new Set(["claude", "gemini", "codex"]);

const promiseCells = [];
for (const [app, shapes] of Object.entries(environments)) {
  for (const [environment, shape] of Object.entries(shapes)) {
    for (const state of takesOver.has(app) ? ["plain", "taken over", "released"] : ["plain"]) promiseCells.push({ app, environment, shape, state });
  }
}

/** No header of any request holds a value of A's or of the shell's. */
function carriesNothingForeign(provider) {
  return provider.requests.every((r) => Object.values(r.headers).every((value) => ![SHELL_KEY, A_KEY, A_SECRET].some((foreign) => String(value).includes(foreign))));
}

describe("the switch's promise: the real tool reaches the chosen provider alone, with its key alone", { concurrency: 3 }, () => {
  // Gemini CLI takes a GEMINI_API_KEY of the shell over its `.env`, and nothing written there stops it: the
  // switch names the variable and where the shell sets it, and the real tool shows why.
  test("gemini, a GEMINI_API_KEY exported in the shell: the switch names it and its file", async () => {
    const b = await FakeProvider.start({ key: KEY });
    const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-promise-"));
    try {
      writeFileSync(join(home, ".bashrc"), `export GEMINI_API_KEY=${SHELL_KEY}\n`);
      const driver = await Driver.start({ home });
      try {
        const provider = { id: "fake", name: "Fake", ...providerSettings.gemini(b.url, KEY) };
        assert.equal(await driver.call("add_provider", { app: "gemini", provider }), true);
        const { warnings } = await driver.call("switch_provider", { app: "gemini", id: "fake" });
        assert.deepEqual(warnings, [{ kind: "shell_variable_overrides", params: { tool: "gemini", variable: "GEMINI_API_KEY", file: join(home, ".bashrc") }, detail: "" }]);
        const run = await runClient("gemini", home, [b], undefined, { GEMINI_API_KEY: SHELL_KEY });
        const sent = b.requests.filter((r) => r.format === "gemini").map((r) => r.headers["x-goog-api-key"]);
        assert.ok(sent.length > 0 && sent.every((key) => key === SHELL_KEY), `${run.output}\n${JSON.stringify(sent)}`);
      } finally {
        await driver.quit();
      }
    } finally {
      rmSync(home, { recursive: true, force: true });
      await b.close();
    }
  });
  for (const { app, environment, shape, state } of promiseCells) {
    test(`${app}, ${environment}, ${state}`, async () => {
      const a = await FakeProvider.start({ key: A_KEY });
      const b = await FakeProvider.start({ key: KEY });
      const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-promise-"));
      try {
        for (const [file, text] of Object.entries(shape.files?.(a) ?? {})) {
          mkdirSync(dirname(join(home, file)), { recursive: true });
          writeFileSync(join(home, file), text);
        }
        const driver = await Driver.start({ home });
        try {
          const format = nativeFormat[app];
          const provider = { id: "fake", name: "Fake", ...providerSettings[app](b.url, KEY, ["opencode", "openclaw"].includes(app) ? format : undefined), meta: { commonConfigEnabled: true } };
          assert.equal(await driver.call("add_provider", { app, provider }), true);
          await driver.call("switch_provider", { app, id: "fake" });
          if (state !== "plain") await takeOver(driver, app);
          if (state === "released") assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: false }), { warnings: [] });
          const run = await runClient(app, home, [a, b], undefined, shape.shell ?? {});
          const seen = (p) => JSON.stringify(p.requests.map(({ path, status, headers }) => ({ path, status, headers })));
          const detail = `${run.stdout}\n${run.stderr}\nA: ${seen(a)}\nB: ${seen(b)}`;
          assert.equal(run.code, 0, detail);
          assert.ok(run.stdout.includes(FINAL_ANSWER), detail);
          assert.equal(a.requests.length, 0, detail);
          const model = b.requests.filter((r) => r.format && r.format !== "models");
          assert.ok(model.length >= 2 && model.every((r) => r.format === format && r.authorized && r.status === 200), detail);
          assert.ok(carriesNothingForeign(b), detail);
        } finally {
          await driver.quit();
        }
      } finally {
        rmSync(home, { recursive: true, force: true });
        await a.close();
        await b.close();
      }
    });
  }
});

// Pi's cells: a provider in each API format the Pi form lists, built as the form builds it, beside the user's
// own hand-written one (A) and an official key of each vendor exported in the shell. The real Pi, asked for
// it, reaches its address alone with its key alone.
const piFormats = [
  { choice: "", served: "chat", path: "/v1" },
  { choice: "anthropic", served: "anthropic", path: "" },
  { choice: "openai_chat", served: "chat", path: "/v1" },
  { choice: "openai_responses", served: "responses", path: "/v1" },
  { choice: "gemini_native", served: "gemini", path: "/v1beta" },
];
const everyShellKey = { OPENAI_API_KEY: SHELL_KEY, ANTHROPIC_API_KEY: SHELL_KEY, GEMINI_API_KEY: SHELL_KEY, GOOGLE_API_KEY: SHELL_KEY };

describe("the switch's promise for Pi, in each API format of the form", { concurrency: 3 }, () => {
  for (const { choice, served, path } of piFormats) {
    test(`pi, the form's ${choice || "default"} format, every vendor's key in the shell`, async () => {
      const a = await FakeProvider.start({ key: A_KEY });
      const b = await FakeProvider.start({ key: KEY });
      const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-promise-"));
      try {
        const mine = { baseUrl: `${a.url}/v1`, apiKey: A_KEY, api: "openai-completions", models: [{ id: "fake-model" }] };
        mkdirSync(join(home, ".pi/agent"), { recursive: true });
        writeFileSync(join(home, ".pi/agent/models.json"), JSON.stringify({ providers: { mine } }));
        const driver = await Driver.start({ home });
        try {
          const settingsConfig = await driver.call("write_provider_fields", { app: "pi", settings: {}, fields: { url: b.url + path, key: KEY, model: "fake-model" }, id: "fake", name: "fake" });
          const meta = { commonConfigEnabled: true, ...(choice ? { apiFormat: choice } : {}) };
          assert.equal(await driver.call("add_provider", { app: "pi", provider: { id: "fake", name: "fake", settingsConfig, meta } }), true);
          await driver.call("switch_provider", { app: "pi", id: "fake" });
        } finally {
          await driver.quit();
        }
        const run = await runClient("pi", home, [a, b], undefined, everyShellKey);
        const seen = (p) => JSON.stringify(p.requests.map(({ path, status, headers }) => ({ path, status, headers })));
        const detail = `${run.stdout}\n${run.stderr}\nA: ${seen(a)}\nB: ${seen(b)}`;
        assert.equal(run.code, 0, detail);
        assert.ok(run.stdout.includes(FINAL_ANSWER), detail);
        assert.equal(a.requests.length, 0, detail);
        const model = b.requests.filter((r) => r.format && r.format !== "models");
        assert.ok(model.length >= 2 && model.every((r) => r.format === served && r.authorized && r.status === 200), detail);
        assert.ok(carriesNothingForeign(b), detail);
      } finally {
        rmSync(home, { recursive: true, force: true });
        await a.close();
        await b.close();
      }
    });
  }
});

// A provider bound to a signed-in account, as the window's form sends it: the account chosen, no key of its
// own. Only the proxy fills in the account's token; written into the tool's own files, the tool sends a key
// of its own there (the shell's, or its login). So it is reached only while the proxy takes the tool over:
// without the takeover the switch, the first add and an edit that binds the current provider are refused,
// and the tool's files and its next requests stay with A.
const accountBound = {
  claude: (url) => ({ settingsConfig: { env: { ANTHROPIC_BASE_URL: url } }, meta: { authBinding: { source: "managed_account", authProvider: "github_copilot" } } }),
  codex: (url) => ({
    settingsConfig: { auth: {}, config: `model_provider = "bound"\nmodel = "gpt-5"\n\n[model_providers.bound]\nname = "bound"\nbase_url = "${url}/v1"\nwire_api = "responses"\n` },
    meta: { authBinding: { source: "managed_account", authProvider: "github_copilot" } },
  }),
  // A provider of its own bound to the ChatGPT sign-in would carry that login to its address.
  "codex, a ChatGPT account": (url) => ({
    settingsConfig: { auth: {}, config: `model_provider = "bound"\nmodel = "gpt-5"\n\n[model_providers.bound]\nname = "bound"\nbase_url = "${url}/v1"\nwire_api = "responses"\nrequires_openai_auth = true\n` },
    meta: { authBinding: { source: "managed_account", authProvider: "codex_oauth", accountId: "acct-named" } },
  }),
  grokbuild: (url) => ({ settingsConfig: { config: grokConfig("sk-unused", `${url}/v1`) }, meta: { providerType: "xai_oauth" } }),
};
const toolFile = { claude: ".claude/settings.json", codex: ".codex/config.toml", gemini: ".gemini/.env", grokbuild: ".grok/config.toml" };

// Each account's service answers in one format (Copilot's every model in Chat, ChatGPT's and xAI's in
// Responses); only the proxy fills in the token, serving the tool's client in its own format. Gemini CLI's
// Gemini requests it converts to none of them, so a Gemini CLI provider bound to any account would reach
// nothing: it is refused when saved, with the reason, taken over or not, and an edit that binds one is too.
const accountKinds = { github_copilot: "GitHub Copilot", codex_oauth: "ChatGPT", xai_oauth: "xAI" };
const reachesAccounts = { claude: true, codex: true, grokbuild: true, gemini: false };

describe("a provider is bound only to an account its tool's requests reach", { concurrency: 3 }, () => {
  for (const [app, reaches] of Object.entries(reachesAccounts)) {
    for (const [kind, named] of Object.entries(accountKinds)) {
      test(`${app}, bound to ${named}: ${reaches ? "stored" : "refused on save, taken over or not"}`, async () => {
        const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-account-"));
        const vendor = await serveVendors(home, mkdtempSync(join(tmpdir(), "quilvane-ca-")));
        const driver = await Driver.start({ home });
        const outcome = (call) => call.then(() => null, (error) => error);
        try {
          const code = await driver.call("auth_start_login", { authProvider: kind });
          await driver.call("auth_poll_for_account", { authProvider: kind, deviceCode: code.device_code });
          const own = app === "grokbuild" ? { settingsConfig: { config: grokConfig(A_KEY, "http://127.0.0.1:9/v1") } } : providerSettings[app]("http://127.0.0.1:9", A_KEY);
          const authBinding = { source: "managed_account", authProvider: kind };
          for (const id of ["a", "b"]) await driver.call("add_provider", { app, provider: { id, name: id, ...own } });
          for (const takenOver of [false, true]) {
            if (takenOver) await takeOver(driver, app);
            const id = `bound-${takenOver}`;
            const added = await outcome(driver.call("add_provider", { app, provider: { id, name: "Bound", ...own, meta: { authBinding } } }));
            const edit = { ...(await driver.call("get_providers", { app })).b, meta: { authBinding } };
            const edited = await outcome(driver.call("update_provider", { app, provider: edit, originalId: "b" }));
            const stored = await driver.call("get_providers", { app });
            if (reaches) {
              assert.deepEqual([added, edited], [null, null]);
              assert.equal(stored[id].meta.authBinding.authProvider, kind);
              assert.equal(stored.b.meta.authBinding.authProvider, kind);
              continue;
            }
            for (const refused of [added, edited]) {
              assert.ok(refused?.message.includes(`Gemini CLI speaks Gemini, and a ${named} account answers in`) && refused.message.includes("would reach nothing"), String(refused));
            }
            assert.equal(stored[id], undefined);
            assert.equal(stored.b.meta?.authBinding, undefined);
          }
        } finally {
          await driver.quit();
          vendor.server.close();
          rmSync(home, { recursive: true, force: true });
        }
      });
    }
  }
});

describe("an account-bound provider is reached only through the takeover", { concurrency: 3 }, () => {
  for (const [shape, bound] of Object.entries(accountBound)) {
    const app = shape.split(",")[0];
    test(`${shape}: without the takeover, a switch to it is refused and the files stay as they were`, async () => {
      await withDriver(async (driver) => {
        const a = await FakeProvider.start({ key: A_KEY });
        try {
          if (app === "grokbuild") await driver.call("add_provider", { app, provider: { id: "a", name: "A", settingsConfig: { config: grokConfig(A_KEY, `${a.url}/v1`) } } });
          else await driver.call("add_provider", { app, provider: { id: "a", name: "A", ...providerSettings[app](a.url, A_KEY) } });
          await driver.call("switch_provider", { app, id: "a" });
          const before = readFileSync(join(driver.home, toolFile[app]), "utf8");
          assert.equal(await driver.call("add_provider", { app, provider: { id: "bound", name: "Bound", ...bound(a.url.replace("127.0.0.1", "localhost")) } }), true);
          await assert.rejects(driver.call("switch_provider", { app, id: "bound" }), (error) => error.refusal === "account_needs_takeover");
          assert.equal(readFileSync(join(driver.home, toolFile[app]), "utf8"), before);
          assert.equal(await driver.call("get_current_provider", { app }), "a");
        } finally {
          await a.close();
        }
      });
    });
  }

  test("claude: the first provider added bound to an account is stored, neither current nor written", async () => {
    const b = await FakeProvider.start({ key: KEY });
    const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-account-"));
    try {
      const driver = await Driver.start({ home });
      try {
        assert.equal(await driver.call("add_provider", { app: "claude", provider: { id: "bound", name: "Bound", ...accountBound.claude(b.url) } }), true);
        assert.notEqual(await driver.call("get_current_provider", { app: "claude" }), "bound");
        const file = join(home, ".claude/settings.json");
        assert.ok(!existsSync(file) || !readFileSync(file, "utf8").includes(b.url));
      } finally {
        await driver.quit();
      }
    } finally {
      rmSync(home, { recursive: true, force: true });
      await b.close();
    }
  });

  test("claude: binding the current provider to an account without the takeover is refused, and the real tool stays with A", async () => {
    const a = await FakeProvider.start({ key: A_KEY });
    const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-account-"));
    try {
      const driver = await Driver.start({ home });
      try {
        await driver.call("add_provider", { app: "claude", provider: { id: "a", name: "A", ...providerSettings.claude(a.url, A_KEY) } });
        await driver.call("switch_provider", { app: "claude", id: "a" });
        const stored = (await driver.call("get_providers", { app: "claude" })).a;
        const edited = { ...stored, settingsConfig: { env: { ANTHROPIC_BASE_URL: a.url } }, meta: { ...(stored.meta ?? {}), authBinding: { source: "managed_account", authProvider: "github_copilot" } } };
        await assert.rejects(driver.call("update_provider", { app: "claude", provider: edited, originalId: "a" }), (error) => error.refusal === "account_needs_takeover");
      } finally {
        await driver.quit();
      }
      const run = await runClient("claude", home, [a], undefined, { ANTHROPIC_API_KEY: SHELL_KEY });
      const detail = `${run.output}\n${JSON.stringify(a.requests.map(({ path, headers }) => ({ path, headers })))}`;
      assert.ok(run.stdout.includes(FINAL_ANSWER), detail);
      assert.ok(a.requests.length > 0 && a.requests.every((r) => r.authorized), detail);
      assert.ok(a.requests.every((r) => !JSON.stringify(r.headers).includes(SHELL_KEY)), detail);
    } finally {
      rmSync(home, { recursive: true, force: true });
      await a.close();
    }
  });

  test("claude: under the takeover the switch goes through, and its release and the proxy's stop are refused while it is current", async () => {
    const a = await FakeProvider.start({ key: A_KEY });
    await withDriver(async (driver) => {
      try {
        await driver.call("add_provider", { app: "claude", provider: { id: "a", name: "A", ...providerSettings.claude(a.url, A_KEY) } });
        await driver.call("switch_provider", { app: "claude", id: "a" });
        await driver.call("add_provider", { app: "claude", provider: { id: "bound", name: "Bound", ...accountBound.claude(a.url) } });
        await takeOver(driver, "claude");
        await driver.call("switch_provider", { app: "claude", id: "bound" });
        const taken = readFileSync(join(driver.home, ".claude/settings.json"), "utf8");
        await assert.rejects(driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: false }), (error) => error.refusal === "account_needs_takeover");
        await assert.rejects(driver.call("stop_proxy_with_restore", {}), (error) => error.refusal === "account_needs_takeover");
        assert.equal(readFileSync(join(driver.home, ".claude/settings.json"), "utf8"), taken);
        // Switched back to a provider with a key of its own, the takeover ends as it always does.
        await driver.call("switch_provider", { app: "claude", id: "a" });
        assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: false }), { warnings: [] });
        assert.ok(readFileSync(join(driver.home, ".claude/settings.json"), "utf8").includes(a.url));
      } finally {
        await a.close();
      }
    });
  });
});

// The ways the program gives a tool's files back, each with an account-bound provider current under the
// takeover. None writes that provider into the files, where the tool would fill in a key of its own for the
// account's address: the taken-over files stay (reaching nothing while the proxy is down) with their kept copy,
// the next start takes the tool over again with the same provider, and the user's own files come back whole
// once the tool is switched to a provider it reaches alone.
const givingBack = {
  Quit: async (driver) => driver.quit(),
  "crash recovery": async (driver, { home }) => {
    driver.process.kill("SIGKILL");
    await driver.exited;
    await (await Driver.start({ home })).quit();
  },
  "a failed restore at start": async (driver, { home, port }) => {
    driver.process.kill("SIGKILL");
    await driver.exited;
    const holder = createServer();
    await new Promise((done) => holder.listen(port, "127.0.0.1", done));
    try {
      await (await Driver.start({ home })).quit();
    } finally {
      await new Promise((done) => holder.close(done));
    }
  },
  "a profile": async (driver) => {
    const profile = await driver.call("create_profile", { name: "Mine", scope: "claude" });
    // The profile is applied with the takeover kept, and says so.
    const warnings = await driver.call("apply_profile", { id: profile.id, scope: "claude" });
    assert.ok(warnings.some((told) => told.kind === "profile_takeover_not_released" && told.reason?.kind === "account_needs_takeover"), JSON.stringify(warnings));
    await driver.quit();
  },
};

describe("no give-back leaves an account-bound provider to the tool's own key", { concurrency: 2 }, () => {
  for (const [way, giveBack] of Object.entries(givingBack)) {
    test(`claude, ${way}`, async () => {
      const a = await FakeProvider.start({ key: A_KEY });
      // Stands for the account's address, which the proxy alone reaches with the account's token.
      const account = await FakeProvider.start({ key: KEY });
      const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-account-"));
      const file = join(home, ".claude/settings.json");
      try {
        const port = await freePort();
        const driver = await Driver.start({ home });
        await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: port } });
        await driver.call("add_provider", { app: "claude", provider: { id: "a", name: "A", ...providerSettings.claude(a.url, A_KEY) } });
        await driver.call("switch_provider", { app: "claude", id: "a" });
        await driver.call("add_provider", { app: "claude", provider: { id: "bound", name: "Bound", ...accountBound.claude(account.url) } });
        assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true }), { warnings: [] });
        await driver.call("switch_provider", { app: "claude", id: "bound" });
        await giveBack(driver, { home, port });

        assert.ok(!readFileSync(file, "utf8").includes(account.url), readFileSync(file, "utf8"));
        const run = await runClient("claude", home, [account], undefined, { ANTHROPIC_API_KEY: SHELL_KEY, CLAUDE_CODE_MAX_RETRIES: "0" });
        assert.equal(account.requests.length, 0, `${run.output}\n${JSON.stringify(account.requests.map(({ path, headers }) => ({ path, headers })))}`);

        const again = await Driver.start({ home });
        try {
          assert.equal(await again.call("get_current_provider", { app: "claude" }), "bound");
          await again.call("switch_provider", { app: "claude", id: "a" });
          assert.deepEqual(await again.call("set_proxy_takeover_for_app", { appType: "claude", enabled: false }), { warnings: [] });
          const given = JSON.parse(readFileSync(file, "utf8")).env;
          assert.equal(given.ANTHROPIC_BASE_URL, a.url);
          assert.equal(given.ANTHROPIC_AUTH_TOKEN, A_KEY);
        } finally {
          await again.quit();
        }
      } finally {
        rmSync(home, { recursive: true, force: true });
        await a.close();
        await account.close();
      }
    });
  }
});

// Under the takeover, a provider bound to the signed-in GitHub Copilot account, with the account left to the
// default and named: the real tool's requests reach the account's address (the vendor, on loopback as strict
// as it is) with the account's token alone, never the shell's key nor A's.
const copilotBound = {
  claude: { settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://api.githubcopilot.com" } }, shell: { ANTHROPIC_API_KEY: SHELL_KEY } },
  codex: {
    settingsConfig: { auth: {}, config: `model_provider = "bound"\nmodel = "gpt-5"\n\n[model_providers.bound]\nname = "bound"\nbase_url = "https://api.githubcopilot.com"\nwire_api = "responses"\n` },
    shell: { OPENAI_API_KEY: SHELL_KEY },
    apiFormat: "openai_chat",
  },
};

describe("an account-bound provider under the takeover reaches its account alone", { concurrency: 2 }, () => {
  for (const [app, shape] of Object.entries(copilotBound)) {
    for (const named of [false, true]) {
      test(`${app}, GitHub Copilot, the account ${named ? "named" : "left to the default"}`, async () => {
        const a = await FakeProvider.start({ key: A_KEY });
        const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-account-"));
        const vendor = await serveVendors(home, mkdtempSync(join(tmpdir(), "quilvane-ca-")));
        try {
          const driver = await Driver.start({ home });
          try {
            const code = await driver.call("auth_start_login", { authProvider: "github_copilot" });
            const account = await driver.call("auth_poll_for_account", { authProvider: "github_copilot", deviceCode: code.device_code });
            await driver.call("add_provider", { app, provider: { id: "a", name: "A", ...providerSettings[app](a.url, A_KEY) } });
            await driver.call("switch_provider", { app, id: "a" });
            const authBinding = { source: "managed_account", authProvider: "github_copilot", ...(named ? { accountId: account.id } : {}) };
            await driver.call("add_provider", { app, provider: { id: "bound", name: "Bound", settingsConfig: shape.settingsConfig, meta: { authBinding, ...(shape.apiFormat ? { apiFormat: shape.apiFormat } : {}) } } });
            await takeOver(driver, app);
            await driver.call("switch_provider", { app, id: "bound" });
            const run = await runClient(app, home, [a], "Say hi.", shape.shell);
            const detail = `${run.output}\n${JSON.stringify(vendor.modelRequests)}`;
            assert.ok(run.stdout.includes("from copilot"), detail);
            assert.equal(a.requests.length, 0, detail);
            assert.ok(vendor.modelRequests.length > 0, detail);
            for (const { headers } of vendor.modelRequests) {
              assert.equal(headers.authorization, "Bearer copilot-e2e-secret", detail);
              assert.ok(Object.values(headers).every((value) => ![SHELL_KEY, A_KEY].some((foreign) => String(value).includes(foreign))), detail);
            }
          } finally {
            await driver.quit();
          }
        } finally {
          vendor.server.close();
          rmSync(home, { recursive: true, force: true });
          await a.close();
        }
      });
    }
  }
});

// A provider bound to an account, made in the window's form alone: its fields as the form writes them (the
// address typed, no key, since the account's token stands for it) and the meta the form sends (the account
// chosen, left to the default or named; the API format where one is chosen). Under the takeover the real
// tool's next requests go to the address typed, with the account's token alone, and carry nothing of A's nor
// of the shell's key. The address is the account vendor's, on loopback, as strict as it is: it answers only
// the account's own token.
const formBound = {
  "codex, ChatGPT": { app: "codex", kind: "codex_oauth", path: "/backend-api/codex", model: "gpt-5", answer: "from chatgpt", shell: { OPENAI_API_KEY: SHELL_KEY } },
  "codex, xAI": { app: "codex", kind: "xai_oauth", path: "/xai-api/v1", model: "grok-4", answer: "from xai", shell: { OPENAI_API_KEY: SHELL_KEY } },
  // Copilot reached at an address of its own (an enterprise host, a relay in front of it), not Copilot's.
  "claude, GitHub Copilot at another address": { app: "claude", kind: "github_copilot", path: "/enterprise", model: "", apiFormat: "openai_chat", answer: "from copilot", shell: { ANTHROPIC_API_KEY: SHELL_KEY } },
};

describe("an account-bound provider made in the form reaches the address typed, with the account's token alone", { concurrency: 2 }, () => {
  for (const [shape, { app, kind, path, model, apiFormat, answer, shell }] of Object.entries(formBound)) {
    for (const named of [false, true]) {
      test(`${shape}, the account ${named ? "named" : "left to the default"}`, async () => {
        const a = await FakeProvider.start({ key: A_KEY });
        const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-account-"));
        const vendor = await serveVendors(home, mkdtempSync(join(tmpdir(), "quilvane-ca-")));
        const address = `https://127.0.0.1:${vendor.server.address().port}${path}`;
        try {
          const driver = await Driver.start({ home });
          try {
            const code = await driver.call("auth_start_login", { authProvider: kind });
            const account = await driver.call("auth_poll_for_account", { authProvider: kind, deviceCode: code.device_code });
            await driver.call("add_provider", { app, provider: { id: "a", name: "A", ...providerSettings[app](a.url, A_KEY) } });
            await driver.call("switch_provider", { app, id: "a" });
            await takeOver(driver, app);
            const settingsConfig = await driver.call("write_provider_fields", { app, settings: {}, fields: { url: address, key: "", model }, id: "bound", name: "Bound" });
            const authBinding = { source: "managed_account", authProvider: kind, ...(named ? { accountId: account.id } : {}) };
            const meta = { authBinding, ...(apiFormat ? { apiFormat } : {}) };
            assert.equal(await driver.call("add_provider", { app, provider: { id: "bound", name: "Bound", settingsConfig, meta } }), true);
            await driver.call("switch_provider", { app, id: "bound" });
            const run = await runClient(app, home, [a], "Say hi.", shell);
            const detail = `${run.output}\n${JSON.stringify(vendor.modelRequests)}`;
            assert.ok(run.stdout.includes(answer), detail);
            assert.equal(a.requests.length, 0, detail);
            assert.ok(vendor.modelRequests.length > 0, detail);
            for (const { url, headers } of vendor.modelRequests) {
              assert.ok(url.startsWith(`${path}/`), detail);
              assert.match(headers.authorization ?? "", /^Bearer \S+$/, detail);
              assert.ok(Object.values(headers).every((value) => ![SHELL_KEY, A_KEY].some((foreign) => String(value).includes(foreign))), detail);
            }
          } finally {
            await driver.quit();
          }
        } finally {
          vendor.server.close();
          rmSync(home, { recursive: true, force: true });
          await a.close();
        }
      });
    }
  }
});

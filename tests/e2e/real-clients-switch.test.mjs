// OpenCode, Pi and OpenClaw, each in a fresh home configured only by the files a plain switch wrote, complete
// a turn with two tool calls at once against the strict fake provider, in each of the four provider formats:
// what Quilvane writes into their files is proven by the tools themselves.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { describe, test } from "node:test";

import { Driver } from "./support/driver.mjs";
import { FakeProvider, FINAL_ANSWER } from "./support/fake-provider.mjs";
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

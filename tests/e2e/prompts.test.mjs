// Prompts end to end: the first start imports a tool's own prompt file, enabling another entry keeps the
// hand-written text, and the real Claude Code, run in the home where Quilvane enabled a prompt, sends that
// prompt's text to its provider.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { Driver, homeWith } from "./support/driver.mjs";
import { FakeProvider } from "./support/fake-provider.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const claude = join(root, "node_modules/@anthropic-ai/claude-code-linux-x64/claude");
const KEY = "sk-e2e-prompt-key";
const RULE = "Always sign answers as quilvane-prompt-4c1d.";

async function runClaude(home) {
  const work = join(home, "work");
  mkdirSync(work, { recursive: true });
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    LANG: "C.UTF-8",
    NO_COLOR: "1",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_TELEMETRY: "1",
    DISABLE_AUTOUPDATER: "1",
  };
  const child = spawn(claude, ["-p", "Say hello."], { cwd: work, env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  const timer = setTimeout(() => child.kill("SIGKILL"), 90000);
  const code = await new Promise((done) => child.on("exit", (exitCode, signal) => done(exitCode ?? signal)));
  clearTimeout(timer);
  return { code, output };
}

test("the first start imports the hand-written CLAUDE.md, and enabling another prompt keeps it", async () => {
  const home = homeWith({ ".claude/CLAUDE.md": "# written by hand\n", ".codex/AGENTS.md": "   \n" });
  const driver = await Driver.start({ home });
  try {
    const imported = Object.values(await driver.call("get_prompts", { app: "claude" }));
    assert.equal(imported.length, 1);
    assert.match(imported[0].id, /^auto-imported-\d+$/);
    assert.equal(imported[0].enabled, true);
    assert.equal(imported[0].content, "# written by hand\n");
    assert.deepEqual(await driver.call("get_prompts", { app: "codex" }), {});

    await driver.call("upsert_prompt", { app: "claude", id: "rules", prompt: { id: "rules", name: "Rules", content: RULE } });
    await driver.call("enable_prompt", { app: "claude", id: "rules" });
    assert.equal(readFileSync(join(home, ".claude/CLAUDE.md"), "utf8"), RULE);
    const after = await driver.call("get_prompts", { app: "claude" });
    assert.equal(after.rules.enabled, true);
    assert.equal(after[imported[0].id].content, "# written by hand\n");
    await assert.rejects(driver.call("delete_prompt", { app: "claude", id: "rules" }), /无法删除已启用的提示词/);
  } finally {
    await driver.quit();
  }
});

test("the real Claude Code sends the enabled prompt to its provider", async () => {
  const provider = await FakeProvider.start({ key: KEY });
  const driver = await Driver.start();
  try {
    const settingsConfig = { env: { ANTHROPIC_BASE_URL: provider.url, ANTHROPIC_AUTH_TOKEN: KEY } };
    assert.equal(await driver.call("add_provider", { app: "claude", provider: { id: "fake", name: "Fake", settingsConfig } }), true);
    await driver.call("switch_provider", { app: "claude", id: "fake" });
    await driver.call("upsert_prompt", { app: "claude", id: "rules", prompt: { id: "rules", name: "Rules", content: RULE, enabled: true } });
    await driver.call("enable_prompt", { app: "claude", id: "rules" });

    const run = await runClaude(driver.home);
    const bodies = provider.requests.filter((r) => r.authorized && r.body).map((r) => JSON.stringify(r.body));
    assert.equal(run.code, 0, run.output);
    assert.ok(bodies.some((body) => body.includes(RULE)), `no request carried the prompt: ${run.output}\n${bodies.join("\n").slice(0, 2000)}`);
  } finally {
    await driver.quit();
    await provider.close();
  }
});

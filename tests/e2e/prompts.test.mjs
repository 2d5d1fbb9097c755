// Prompts end to end: the first start imports a tool's own prompt file, enabling another entry keeps the
// hand-written text, and the real Claude Code, run in the home where Quilvane enabled a prompt, sends that
// prompt's text to its provider.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";
import { FakeProvider } from "./support/fake-provider.mjs";
import { runTool } from "./support/real-clients.mjs";

const KEY = "sk-e2e-prompt-key";
const RULE = "Always sign answers as quilvane-prompt-4c1d.";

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
  // The start says what it imports into its empty tables.
  const log = readFileSync(join(home, ".quilvane", "logs", "quilvane.log"), "utf8");
  for (const table of ["MCP", "Prompts"]) assert.ok(log.includes(`${table} table empty, importing from live configurations...`), table);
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

    const run = await runTool("claude", driver.home, "Say hello.");
    const bodies = provider.requests.filter((r) => r.authorized && r.body).map((r) => JSON.stringify(r.body));
    assert.equal(run.code, 0, run.output);
    assert.ok(bodies.some((body) => body.includes(RULE)), `no request carried the prompt: ${run.output}\n${bodies.join("\n").slice(0, 2000)}`);
  } finally {
    await driver.quit();
    await provider.close();
  }
});

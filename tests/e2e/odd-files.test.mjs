// Named pipes with session files' names in every tool's folder, and in place of the tools' databases: the
// program lists sessions and imports usage all the same, and nothing waits on them. A tool file that is another
// tool's through a link is not written.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";

const claudeLine = JSON.stringify({
  type: "assistant",
  sessionId: "real",
  timestamp: new Date().toISOString(),
  message: { id: "msg_real", model: "claude-sonnet-4-5-20250929", stop_reason: "end_turn", role: "assistant",
             content: [{ type: "text", text: "done" }],
             usage: { input_tokens: 10, output_tokens: 5, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 } },
});

const pipes = [
  ".claude/projects/-w/odd.jsonl",
  ".codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-0195a3b2-7c4d-4e5f-8a9b-0c1d2e3f4a5b.jsonl",
  ".codex/session_index.jsonl",
  ".gemini/tmp/p/chats/session-odd.json",
  ".gemini/tmp/p/.project_root",
  ".grok/sessions/odd/summary.json",
  ".grok/sessions/odd/updates.jsonl",
  ".openclaw/agents/main/sessions/odd.jsonl",
  ".hermes/sessions/odd.jsonl",
  ".hermes/state.db",
  ".pi/agent/sessions/--w--/odd.jsonl",
  "data/opencode/opencode.db",
  "data/opencode/storage/session/proj/odd.json",
];

/** Settles with the command's answer, or fails once `ms` have passed. */
function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, failed) => (timer = setTimeout(() => failed(new Error(`${what} still waiting after ${ms} ms`)), ms)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

test("named pipes in every tool's folder hold up neither the session list nor the usage import", async () => {
  const home = homeWith({ ".claude/projects/-w/real.jsonl": claudeLine + "\n" });
  for (const path of pipes) {
    mkdirSync(dirname(join(home, path)), { recursive: true });
    execFileSync("mkfifo", [join(home, path)]);
  }
  const driver = await Driver.start({ home, env: { XDG_DATA_HOME: join(home, "data") } });
  try {
    const sessions = await within(30000, driver.call("list_sessions"), "list_sessions");
    assert.deepEqual(sessions.map((session) => session.sessionId), ["real"]);
    for (let run = 0; run < 2; run++) await within(30000, driver.call("sync_session_usage"), "sync_session_usage");
    const logs = (await driver.call("get_request_logs", { filters: {}, page: 0, pageSize: 100 })).data;
    assert.deepEqual(logs.map((row) => [row.appType, row.outputTokens]), [["claude", 5]]);
    const messages = await within(30000, driver.call("get_session_messages", { providerId: "claude", sourcePath: join(home, pipes[0]) }).catch((error) => error), "get_session_messages");
    assert.ok(messages instanceof Error || messages.length === 0);
  } finally {
    await driver.quit();
    rmSync(home, { recursive: true, force: true });
  }
});

// Another tool's file reached through a link, of the file or of its folder: the write is refused with the
// reason, and the other tool's file keeps what it held.
test("a Grok Build file that is Codex's file through a link is not written, and the answer says why", async () => {
  const codexConfig = 'model_provider = "relay"\n\n[model_providers.relay]\nname = "relay"\nbase_url = "https://relay.example/v1"\nwire_api = "responses"\n';
  const grokConfig = (key) => `[models]\ndefault = "fast"\n\n[model.fast]\nmodel = "grok-code"\nbase_url = "https://${key}.example/v1"\nname = "Fast"\napi_key = "${key}"\napi_backend = "responses"\ncontext_window = 256000\n`;
  for (const linked of [".grok/config.toml", ".grok"]) {
    const home = homeWith({ ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "codex-key" }), ".codex/config.toml": codexConfig });
    mkdirSync(join(home, ".grok"), { recursive: true });
    if (linked === ".grok") rmSync(join(home, ".grok"), { recursive: true });
    symlinkSync(linked === ".grok" ? join(home, ".codex") : join(home, ".codex", "config.toml"), join(home, linked));
    const driver = await Driver.start({ home });
    try {
      // The first provider of a tool is written to its files at once, as a switch writes it.
      const answer = await driver.request({ command: "add_provider", args: { app: "grokbuild", provider: { id: "g1", name: "g1", settingsConfig: { config: grokConfig("g1") } } } });
      assert.match(answer.error ?? "", /Grok Build's file .* is Codex's file/, `${linked}: ${JSON.stringify(answer)}`);
      assert.equal(readFileSync(join(home, ".codex", "config.toml"), "utf8"), codexConfig, linked);
    } finally {
      await driver.quit();
      rmSync(home, { recursive: true, force: true });
    }
  }
});

// Every file the program writes of a tool is guarded alike: Claude Code's `~/.claude.json`, where its MCP
// servers go, made by a link another tool's file, is not written when a server is turned on for it.
test("an MCP server turned on for Claude Code is not written into another tool's file that ~/.claude.json links to", async () => {
  const others = {
    "Gemini CLI": [".gemini/settings.json", JSON.stringify({ theme: "mine" })],
    "Claude Desktop": [".config/Claude-3p/claude_desktop_config.json", JSON.stringify({ mine: { keep: true } })],
    OpenCode: [".config/opencode/opencode.json", JSON.stringify({ $schema: "https://opencode.ai/config.json", provider: {} })],
  };
  for (const [owner, [file, text]] of Object.entries(others)) {
    const home = homeWith({ [file]: text });
    symlinkSync(join(home, file), join(home, ".claude.json"));
    const driver = await Driver.start({ home });
    try {
      const answer = await driver.request({ command: "upsert_mcp_server", args: { server: { id: "probe", name: "probe", server: { command: "probe" }, apps: { claude: true } } } });
      assert.match(answer.error ?? "", new RegExp(`Claude Code's file .* is ${owner}'s file`), `${owner}: ${JSON.stringify(answer)}`);
      assert.equal(readFileSync(join(home, file), "utf8"), text, owner);
    } finally {
      await driver.quit();
      rmSync(home, { recursive: true, force: true });
    }
  }
});

// One prompt text for two tools, by a link between their prompt files, is the user's own set-up: a prompt
// enabled for one is written through the link, where both read it.
test("a prompt enabled for Claude Code is written through a link that makes CLAUDE.md Codex's AGENTS.md", async () => {
  const home = homeWith({ ".codex/AGENTS.md": "shared by hand\n" });
  mkdirSync(join(home, ".claude"), { recursive: true });
  symlinkSync(join(home, ".codex", "AGENTS.md"), join(home, ".claude", "CLAUDE.md"));
  const driver = await Driver.start({ home });
  try {
    await driver.call("upsert_prompt", { app: "claude", id: "p", prompt: { id: "p", name: "P", content: "one text for both" } });
    await driver.call("enable_prompt", { app: "claude", id: "p" });
    assert.equal(readFileSync(join(home, ".codex", "AGENTS.md"), "utf8"), "one text for both");
  } finally {
    await driver.quit();
    rmSync(home, { recursive: true, force: true });
  }
});

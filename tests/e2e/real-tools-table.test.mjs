// Each real tool, in a fresh home configured only by the files Quilvane wrote, uses what Quilvane wrote for
// it: the provider (its turn reaches the capturing fake provider), an MCP server (its own command lists it),
// an enabled skill and the enabled prompt (sent to the provider, or listed by its own command). Then the
// session that run left is listed, its messages read, and its usage imported once. One row a tool; a tool
// that lacks a thing says so in its row.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { FakeProvider, FINAL_ANSWER } from "./support/fake-provider.mjs";
import { addProvider, KEY, MARKER, runClient, runToolCommand, withDriver } from "./support/real-clients.mjs";
import { zipOf } from "./support/zip.mjs";

const probe = join(dirname(fileURLToPath(import.meta.url)), "support/mcp-probe.mjs");
const SERVER = "quilvane-probe";
const SKILL = "marker-haiku";
const SKILL_DESCRIPTION = "Turns the words of a marker file into a haiku 5b1e9c";
const PROMPT = "When you answer, think of the lighthouse keeper 3d7e41.";
const ASKED = "Read marker.txt and tell me what it says.";

/** The request bodies the provider took from the tool, as text. */
const bodies = (provider) => provider.requests.filter((r) => r.authorized && r.body).map((r) => JSON.stringify(r.body));
const sent = (provider, ...texts) => bodies(provider).some((body) => texts.every((text) => body.includes(text)));

// How each tool shows that it uses a thing: "sent" to the provider in its turn (a skill by its name and
// description, or "named" alone), its own command's words, or why the tool has no such thing from Quilvane.
// `format` is the wire format of an additive tool's provider; `turn` the words of a turn where the usual
// ones would not use what Quilvane wrote.
const table = [
  { tool: "claude", mcp: ["mcp", "list"], skill: "sent", prompt: "sent", session: true, usage: true },
  // Codex lists its skills to the model by name and path, without their descriptions.
  { tool: "codex", mcp: ["mcp", "list"], skill: "named", prompt: "sent", session: true, usage: true },
  { tool: "gemini", mcp: ["mcp", "list"], skill: ["skills", "list"], prompt: "sent", session: true, usage: true },
  { tool: "opencode", format: "chat", mcp: ["mcp", "list"], skill: ["debug", "skill"], prompt: "sent", session: true, usage: true },
  { tool: "pi", format: "chat", mcp: "Pi takes no MCP servers", skill: "sent", prompt: "sent", session: true, usage: true },
  {
    tool: "openclaw",
    format: "chat",
    // `agent exec` makes its working folder the workspace; an agent's own turn loads the agent's workspace.
    turn: ["agent", "--local", "--agent", "main", "--model", "fake/fake-model", "-m", ASKED],
    mcp: "Quilvane writes no MCP servers for OpenClaw",
    skill: "Quilvane turns no skill on for OpenClaw",
    prompt: "sent",
    session: true,
    usage: "Quilvane imports no usage from OpenClaw's sessions",
  },
];

/** The tool's turn in `home/work`, its provider asking it to read the marker file there. */
function turn(row, home, provider) {
  if (!row.turn) return runClient(row.tool, home, [provider], ASKED);
  const work = join(home, "work");
  mkdirSync(work, { recursive: true });
  writeFileSync(join(work, "marker.txt"), `${MARKER}\n`);
  provider.file = join(work, "marker.txt");
  return runToolCommand(row.tool, home, row.turn);
}

/** Notes in the test's output what a row says its tool lacks, and whether it does. */
function has(t, row, thing) {
  if (typeof row[thing] !== "string" || ["sent", "named"].includes(row[thing])) return true;
  t.diagnostic(`${thing}: ${row[thing]}`);
  return false;
}

describe("each real tool uses what Quilvane wrote for it, and its session is read back", { concurrency: table.length }, () => {
  for (const row of table) {
    test(row.tool, async (t) => {
      const provider = await FakeProvider.start({ key: KEY });
      try {
        await withDriver(async (driver) => {
          const { tool } = row;
          const home = driver.home;
          await driver.call("save_settings", { settings: { ...(await driver.call("get_settings")), sessionAutoSyncEnabled: false } });
          await addProvider(driver, tool, "fake", provider.url, row.format ? { apiFormat: row.format } : {});
          await driver.call("switch_provider", { app: tool, id: "fake" });
          if (Array.isArray(row.mcp)) {
            const server = { type: "stdio", command: process.execPath, args: [probe] };
            await driver.call("upsert_mcp_server", { server: { id: SERVER, name: "Probe", server, apps: { [tool]: true } } });
          }
          if (typeof row.skill !== "string" || ["sent", "named"].includes(row.skill)) {
            const zip = join(home, "skill.zip");
            writeFileSync(zip, zipOf({ [`${SKILL}/SKILL.md`]: `---\nname: ${SKILL}\ndescription: ${SKILL_DESCRIPTION}\n---\nWrite a haiku.\n` }));
            await driver.call("install_skills_from_zip", { filePath: zip, currentApp: tool });
          }
          await driver.call("upsert_prompt", { app: tool, id: "rules", prompt: { id: "rules", name: "Rules", content: PROMPT } });
          await driver.call("enable_prompt", { app: tool, id: "rules" });

          const run = await turn(row, home, provider);
          const detail = `${run.output}\n${JSON.stringify(provider.requests.map(({ path, status, answered }) => ({ path, status, answered })))}`;
          assert.equal(run.code, 0, detail);
          assert.ok(run.stdout.includes(FINAL_ANSWER), `provider: ${detail}`);
          assert.ok(provider.requests.some((r) => r.toolResults?.some((text) => text.includes(MARKER))), `provider: ${detail}`);
          if (row.prompt === "sent") assert.ok(sent(provider, PROMPT), `prompt: no request carried it\n${detail}`);
          if (row.skill === "sent") assert.ok(sent(provider, SKILL, SKILL_DESCRIPTION), `skill: no request named it\n${detail}`);
          if (row.skill === "named") assert.ok(sent(provider, `${SKILL}/SKILL.md`), `skill: no request named it\n${detail}`);

          // The tool's own session of that run, before the tool's other commands can leave sessions of their own.
          if (has(t, row, "session")) {
            const sessions = (await driver.call("list_sessions")).filter((session) => session.providerId === tool);
            assert.equal(sessions.length, 1, JSON.stringify(sessions));
            const messages = await driver.call("get_session_messages", { providerId: tool, sourcePath: sessions[0].sourcePath });
            const said = messages.map((message) => `${message.role}: ${message.content}`).join("\n");
            assert.ok(messages.some((m) => m.role === "user" && m.content.includes(ASKED)), said);
            assert.ok(messages.some((m) => m.role === "assistant" && m.content.includes(FINAL_ANSWER)), said);
          }
          if (has(t, row, "usage")) {
            const first = await driver.call("sync_session_usage");
            assert.deepEqual(first.errors, [], JSON.stringify(first));
            const logged = (await driver.call("get_request_logs", { filters: {}, page: 0, pageSize: 100 })).data.filter((r) => r.appType === tool);
            // The turn's calls: those that offered the tools (a title asked for on the side offers none and
            // is kept in no session).
            const calls = provider.requests.filter((r) => r.authorized && r.status === 200 && r.toolNames?.length);
            assert.equal(first.imported, logged.length, JSON.stringify({ first, logged }));
            assert.equal(logged.length, calls.length, JSON.stringify({ logged, calls: calls.map((r) => r.answered) }));
            // Each row carries the counts of the answer it stands for: every answer reports counts of its own.
            const counts = (pairs) => pairs.map(([input, output]) => `${input}/${output}`).sort();
            assert.deepEqual(
              counts(logged.map((r) => [r.inputTokens, r.outputTokens])),
              counts(calls.map((r) => [r.usage.input, r.usage.output])),
              JSON.stringify(logged),
            );
            const again = await driver.call("sync_session_usage");
            assert.equal(again.imported, 0, JSON.stringify(again));
          }

          for (const [thing, name] of [["mcp", SERVER], ["skill", SKILL]]) {
            if (!Array.isArray(row[thing])) {
              has(t, row, thing);
              continue;
            }
            const listed = await runToolCommand(tool, home, row[thing]);
            assert.ok(listed.output.includes(name), `${thing}: ${row[thing].join(" ")} does not list ${name}:\n${listed.output}`);
          }
        });
      } finally {
        await provider.close();
      }
    });
  }
});

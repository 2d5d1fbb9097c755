// A tool's file saved in place (emptied, then written a moment later, as an editor or a network home saves)
// right after one of a switch's reads of it, each read in turn, for every file of every tool a switch
// rewrites: the switch never takes the emptied file for the whole one. Every key the tool wrote, before the
// switch and in the save, is still in the file afterwards, or in the provider or the snippet that took the
// file in; a switch is carried out or refused with the reason.
import assert from "node:assert/strict";
import { readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Driver } from "./support/driver.mjs";
import { KillHome } from "./support/kill_loop.mjs";
import { ToolWritesAfterRead } from "./support/tool_writes_after_read.mjs";

/** The files of each tool that its switch reads and writes. */
const files = {
  claude: [".claude/settings.json"],
  "claude-desktop": [".config/Claude-3p/claude_desktop_config.json"],
  codex: [".codex/config.toml"],
  gemini: [".gemini/.env", ".gemini/settings.json"],
  grokbuild: [".grok/config.toml"],
  opencode: [".config/opencode/opencode.json"],
  openclaw: [".openclaw/openclaw.json"],
  hermes: [".hermes/config.yaml"],
  pi: [".pi/agent/models.json"],
};

/** The milliseconds between the file emptied and its new text written: longer than a switch takes. */
const inPlace = 20;

/** A write of the tool's own, as a tool makes it: the key set, written beside and renamed into place. */
function toolWrite(path, key) {
  const text = readFileSync(path, "utf8");
  const json = path.endsWith(".json");
  const written = path.endsWith(".toml") ? `${key} = 1\n${text}` : path.endsWith(".yaml") ? `${key}: 1\n${text}` : json ? text.replace("{", `{"${key}": 1,`) : `${text}${key}=1\n`;
  writeFileSync(`${path}.tool-tmp`, written);
  renameSync(`${path}.tool-tmp`, path);
}

const refusal = (answer) => ("error" in answer ? `[${answer.kind}] ${answer.error}` : undefined);
/**
 * A refusal for the file being written meanwhile, in the program's words: it kept changing, or (OpenClaw's
 * writer, which checks the file it read) it changed on disk.
 */
const keptChanging = (error) =>
  (/^\[(file_kept_changing|localized)\]/.test(error) && /while it was being written|写入期间/.test(error)) || /^\[file_changed_outside\].*changed on disk/.test(error);

for (const [app, paths] of Object.entries(files)) {
  test(`${app}: a switch whose read finds ${paths.join(" or ")} emptied by a save in place waits for the save and loses nothing`, { timeout: 600000 }, async (t) => {
    const prepared = await KillHome.prepare();
    const ids = ["default", "p2", "p3"];
    const failed = [];
    const written = [];
    let turns = 0;
    let cells = 0;
    try {
      for (const path of paths) {
        const tool = new ToolWritesAfterRead(prepared.home, path);
        const driver = await Driver.start({ home: prepared.home, env: tool.env });
        try {
          const cell = async (at) => {
            const key = `tool_write_${path.replace(/\W/g, "_")}_${at}`;
            toolWrite(tool.file, `${key}_before`);
            written.push(`${key}_before`);
            tool.arm(at, key, { inPlace });
            const error = refusal(await driver.request({ command: "switch_provider", args: { app, id: ids[++turns % ids.length] } }));
            const reads = tool.disarm();
            // The save's second half is in before the next cell reads.
            await new Promise((done) => setTimeout(done, inPlace * 2));
            if (error !== undefined && !keptChanging(error)) failed.push(`${path}, saved in place after read ${at}: ${error}`);
            return reads;
          };
          const reads = await cell(0);
          assert.ok(reads > 0, `a switch of ${app} reads ${path}`);
          for (let at = 1; at <= reads; ++at, ++cells) await cell(at);
          written.push(...tool.written);
        } finally {
          await driver.quit();
          tool.remove();
        }
      }
      const plain = await Driver.start({ home: prepared.home });
      const stored = JSON.stringify([await plain.call("get_providers", { app }), await plain.call("get_common_config_snippet", { appType: app })]);
      await plain.quit();
      const text = paths.map((path) => readFileSync(join(prepared.home, path), "utf8")).join("\n");
      const lost = written.filter((key) => !new RegExp(`${key}\\b`).test(text) && !new RegExp(`${key}\\b`).test(stored));
      t.diagnostic(`${cells} cells, ${written.length} tool writes, ${lost.length} lost`);
      assert.deepEqual(lost, []);
      assert.deepEqual(failed, []);
    } finally {
      await prepared.remove();
    }
  });
}

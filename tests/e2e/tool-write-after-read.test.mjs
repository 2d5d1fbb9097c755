// A tool that writes its own file right after one of the program's reads of it, each read in turn, while a
// step that reads the file and later writes it runs: a switch under takeover by the window (made, and refused
// at its write), a failover by the proxy, the give-back at Quit, the takeover's end, the start that puts
// right a switch or an edit a kill cut short, an edit of the current provider (Codex's signed-in one too) and
// the proxy moving to another port. The tool wrote before the step too, as it does, so that the step has a
// change of the tool's to take in. Every key the tool wrote is still in its file afterwards, or in the
// provider or the snippet that took the file in, also once later switches rewrote the file.
import assert from "node:assert/strict";
import { readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith, takeUnplannedWrites, unplannedLog } from "./support/driver.mjs";
import { cutAtCountedStep, failoverByTheProxy, KillHome, takeoverTools } from "./support/kill_loop.mjs";
import { ToolWritesAfterRead } from "./support/tool_writes_after_read.mjs";
import { freePort } from "./support/webdav-server.mjs";

/** The file of each tool that its takeover rewrites. */
const files = { claude: ".claude/settings.json", codex: ".codex/config.toml", gemini: ".gemini/.env", grokbuild: ".grok/config.toml" };

/** A write of the tool's own, as `tool-writes-after-read.c` makes it: the key set, read, changed and renamed into place. */
function toolWrite(path, key) {
  const text = readFileSync(path, "utf8");
  const written = path.endsWith(".toml") ? `${key} = 1\n${text}` : path.endsWith(".json") ? text.replace("{", `{"${key}": 1,`) : `${text}${key}=1\n`;
  writeFileSync(`${path}.tool-tmp`, written);
  renameSync(`${path}.tool-tmp`, path);
}

/** The answer's error, if any. */
const refusal = (answer) => ("error" in answer ? `[${answer.kind}] ${answer.error}` : undefined);

/**
 * The steps, each with what comes before it (`before`) and after it (`after`), which the tool does not write
 * within; `run` answers the step's error, if any, and `refused` says a step that is to be refused.
 */
const ways = {
  "a switch by the window": { run: async (c) => refusal(await c.driver.request({ command: "switch_provider", args: { app: c.app, id: c.next() } })) },
  "a switch by the window refused at its write": {
    refused: true,
    run: async (c) => {
      await c.driver.shell("refuse_at_step", { kind: "file", step: 0 });
      const answer = await c.driver.request({ command: "switch_provider", args: { app: c.app, id: c.next() } });
      await c.driver.shell("refuse_at_step", { kind: "file", step: -1 });
      return refusal(answer);
    },
  },
  "a failover by the proxy": { run: async (c) => (await failoverByTheProxy(c.driver, c.prepared, c.app)).error },
  "the give-back at Quit": {
    run: async (c) => {
      await c.driver.quit();
      c.driver = undefined;
    },
    after: (c) => c.start(),
  },
  "the takeover's end": {
    run: async (c) => refusal(await c.driver.request({ command: "set_proxy_takeover_for_app", args: { appType: c.app, enabled: false } })),
    after: (c) => c.driver.call("set_proxy_takeover_for_app", { appType: c.app, enabled: true }),
  },
  // A command is cut at one of its own steps, counted in a run of it just before: the steps are counted off
  // the threads that write beside the commands (the proxy's rows, the timers' upkeep), and the start before
  // has taken the tool over again, so that the command makes the same steps both times.
  "the start after a switch cut short at its rename": {
    before: async (c) => {
      await cutAtCountedStep(
        c.driver,
        () => c.driver.request({ command: "switch_provider", args: { app: c.app, id: c.next() } }),
        (steps) => {
          // Where a switch under takeover leaves the file as it is (Gemini CLI's points at the proxy whoever
          // serves it), at the first rename it makes.
          const own = steps.indexOf(`rename ${c.tool.file}`);
          const rename = own >= 0 ? own : steps.findIndex((step) => step.startsWith("rename "));
          assert.ok(rename >= 0, `a switch renames a file: ${steps.join(", ")}`);
          return rename;
        },
      );
      c.driver = undefined;
    },
    run: (c) => c.start(),
  },
  "an edit of the current provider": { run: async (c) => refusal(await c.driver.request({ command: "update_provider", args: await c.edit() })) },
  "the start after an edit cut short at its rename": {
    before: async (c) => {
      // Counted after an edit that takes in the tool's write, so that it finds nothing to take in, as the
      // one cut short does.
      await c.driver.call("update_provider", await c.edit());
      await cutAtCountedStep(
        c.driver,
        async () => c.driver.request({ command: "update_provider", args: await c.edit() }),
        (steps) => {
          // Where the edit leaves the file as it is (Gemini CLI's points at the proxy whoever serves it), at
          // its last step, the removal of its note.
          const rename = steps.findIndex((step) => step.startsWith("rename "));
          return rename >= 0 ? rename : steps.length - 1;
        },
      );
      c.driver = undefined;
    },
    run: (c) => c.start(),
  },
  "an edit of the signed-in provider, which moves no login": {
    // Where the home signed a provider in (Codex's "chatgpt").
    applies: async (c) => "chatgpt" in (await c.driver.call("get_providers", { app: c.app })),
    before: async (c) => {
      await c.driver.call("switch_provider", { app: c.app, id: "chatgpt" });
      c.toolWrite("signed_in");
    },
    run: async (c) => refusal(await c.driver.request({ command: "update_provider", args: await c.edit("chatgpt") })),
  },
  "the proxy moved to another port": {
    run: async (c) => {
      const config = await c.driver.call("get_proxy_config");
      return refusal(await c.driver.request({ command: "update_proxy_config", args: { config: { ...config, listen_port: await freePort() } } }));
    },
  },
};


for (const app of takeoverTools) {
  test(`${app}: what the tool writes to ${files[app]} right after any read of a step that rewrites it is never lost`, { timeout: 1200000 }, async (t) => {
    const prepared = await KillHome.prepare();
    const tool = new ToolWritesAfterRead(prepared.home, files[app]);
    const ids = ["p2", "p3"];
    // Every driver of the table notes here what it wrote as given, outside a laid-over plan.
    const log = unplannedLog();
    let switches = 0;
    const c = {
      app,
      prepared,
      tool,
      next: () => ids[switches++ % ids.length],
      // The provider (by default the current one) with its name changed, as the form sends it.
      edit: async (id = ids[(switches + ids.length - 1) % ids.length]) => {
        const provider = (await c.driver.call("get_providers", { app }))[id];
        return { app, provider: { ...provider, name: `${provider.name}+` } };
      },
      // A start takes the tool over again on a worker of its own after it is ready: setting the takeover
      // waits for that, so that what comes next finds the tool taken over, and the start's reads are all made
      // within its cell.
      start: async () => {
        c.driver = await Driver.start({ home: prepared.home, env: { ...tool.env, QUILVANE_TEST_UNPLANNED_WRITES: log } });
        await c.driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
      },
    };
    const earlier = [];
    const failed = [];
    // A write of the tool's own once the step's `before` has taken in the one before it.
    c.toolWrite = (name) => {
      const key = `tool_write_${name}_${earlier.length}`;
      toolWrite(tool.file, key);
      earlier.push(key);
    };
    try {
      await c.start();
      await c.driver.call("switch_provider", { app, id: c.next() });
      let cells = 0;
      for (const [w, [way, { applies, before, run, after, refused }]] of Object.entries(ways).entries()) {
        if (applies && !(await applies(c))) continue;
        const cell = async (at) => {
          const key = `tool_write_${w}_${at}`;
          toolWrite(tool.file, `${key}_before`);
          earlier.push(`${key}_before`);
          if (before) await before(c);
          tool.arm(at, key);
          const error = await run(c);
          const reads = tool.disarm();
          if (after) await after(c);
          if (Boolean(error) !== Boolean(refused)) failed.push(`${way}, the tool writing after read ${at}: ${error ?? "not refused"}`);
          // A later switch writes the file from what the step left: a write of the tool's taken for the
          // program's own is lost there.
          await c.driver.call("switch_provider", { app, id: c.next() });
          const unplanned = takeUnplannedWrites(log, prepared.home);
          if (unplanned.length > 0) failed.push(`${way}, the tool writing after read ${at}: wrote as given ${unplanned.join(", ")}`);
          return reads;
        };
        const reads = await cell(0);
        assert.ok(reads > 0, `${way} reads ${files[app]}`);
        for (let at = 1; at <= reads; ++at, ++cells) await cell(at);
      }
      await c.driver.quit();
      c.driver = undefined;
      const text = readFileSync(tool.file, "utf8");
      const plain = await Driver.start({ home: prepared.home });
      const stored = JSON.stringify([await plain.call("get_providers", { app }), await plain.call("get_common_config_snippet", { appType: app })]);
      await plain.quit();
      const written = [...earlier, ...tool.written];
      const lost = written.filter((key) => !new RegExp(`${key}\\b`).test(text) && !new RegExp(`${key}\\b`).test(stored));
      t.diagnostic(`${cells} cells, ${written.length} tool writes, ${lost.length} lost`);
      assert.deepEqual(lost, []);
      assert.deepEqual(failed, []);
    } finally {
      c.driver?.process.kill("SIGKILL");
      rmSync(dirname(log), { recursive: true, force: true });
      tool.remove();
      await prepared.remove();
    }
  });
}

// OpenClaw rewrites the index of its older sessions' files while it runs: a delete takes out its session's
// entry alone, laid over what OpenClaw wrote there after any read of the delete's.
test("openclaw: a session deleted while OpenClaw writes its sessions.json right after any read keeps what OpenClaw wrote", async () => {
  const folder = ".openclaw/agents/main/sessions";
  const sessions = Array.from({ length: 4 }, (_, n) => `s${n}`);
  const home = homeWith({
    ...Object.fromEntries(sessions.map((id) => [`${folder}/${id}.jsonl`, `${JSON.stringify({ type: "session", id, cwd: "/w" })}\n`])),
    [`${folder}/sessions.json`]: JSON.stringify(Object.fromEntries(sessions.map((id) => [`agent:${id}`, { sessionId: id, displayName: id }]))),
  });
  const tool = new ToolWritesAfterRead(home, `${folder}/sessions.json`);
  const driver = await Driver.start({ home, env: tool.env });
  const failed = [];
  try {
    const remove = async (n, at) => {
      tool.arm(at, `openclaw_${n}`);
      await driver.call("delete_session", { providerId: "openclaw", sessionId: sessions[n], sourcePath: join(home, folder, `${sessions[n]}.jsonl`) });
      const reads = tool.disarm();
      const index = JSON.parse(readFileSync(join(home, folder, "sessions.json"), "utf8"));
      if (`agent:${sessions[n]}` in index) failed.push(`${sessions[n]}: its entry is still there`);
      if (at > 0 && !(`openclaw_${n}` in index)) failed.push(`${sessions[n]}, OpenClaw writing after read ${at}: its write is gone`);
      const unplanned = driver.takeUnplannedWrites();
      if (unplanned.length > 0) failed.push(`${sessions[n]}: wrote as given ${unplanned.join(", ")}`);
      return reads;
    };
    const reads = await remove(0, 0);
    assert.ok(reads > 0 && reads < sessions.length, `the delete reads the index (${reads} reads)`);
    for (let at = 1; at <= reads; ++at) await remove(at, at);
  } finally {
    await driver.quit();
    tool.remove();
    rmSync(home, { recursive: true, force: true });
  }
  assert.deepEqual(failed, []);
});

// A prompt file (Markdown, in no language whose keys the program tells apart) edited right after any read of
// the command that writes it: enabling another prompt, and saving the enabled one. The file is replaced only
// where it still holds what was read; else the command is refused with the reason, and the line written
// stays, in the file or in the prompt that took the file in.
const promptFiles = { claude: ".claude/CLAUDE.md", codex: ".codex/AGENTS.md", gemini: ".gemini/GEMINI.md" };
for (const [app, path] of Object.entries(promptFiles)) {
  test(`${app}: a line written to ${path} right after any read of a prompt's enabling or saving is never lost`, async () => {
    const home = homeWith({ [path]: "# mine\n" });
    const tool = new ToolWritesAfterRead(home, path);
    const driver = await Driver.start({ home, env: tool.env });
    const failed = [];
    const written = [];
    try {
      for (const id of ["pa", "pb"]) await driver.call("upsert_prompt", { app, id, prompt: { id, name: id, content: `${id} text\n`, enabled: id === "pa" } });
      let turn = 0;
      const steps = {
        "enabling another prompt": () => driver.request({ command: "enable_prompt", args: { app, id: ++turn % 2 ? "pb" : "pa" } }),
        "saving the enabled prompt": async () => {
          const prompts = await driver.call("get_prompts", { app });
          const enabled = Object.values(prompts).find((prompt) => prompt.enabled);
          return driver.request({ command: "upsert_prompt", args: { app, id: enabled.id, prompt: { ...enabled, content: `${enabled.id} text ${++turn}\n` } } });
        },
      };
      for (const [step, run] of Object.entries(steps)) {
        const cell = async (at) => {
          const key = `tool_line_${step.replace(/\W/g, "_")}_${at}`;
          tool.arm(at, key);
          const answer = await run();
          const reads = tool.disarm();
          if ("error" in answer && answer.kind !== "file_changed_outside") failed.push(`${step}, the tool writing after read ${at}: [${answer.kind}] ${answer.error}`);
          if (at > 0 && tool.written.includes(key)) written.push(key);
          return reads;
        };
        const reads = await cell(0);
        assert.ok(reads > 0, `${step} reads ${path}`);
        for (let at = 1; at <= reads; ++at) await cell(at);
      }
      const text = readFileSync(join(home, path), "utf8");
      const stored = JSON.stringify(await driver.call("get_prompts", { app }));
      const lost = written.filter((key) => !text.includes(key) && !stored.includes(key));
      assert.deepEqual(lost, [], `${lost.length} of ${written.length} lines lost`);
      assert.ok(written.length > 0, "the tool wrote after a read");
    } finally {
      await driver.quit();
      tool.remove();
      rmSync(home, { recursive: true, force: true });
    }
    assert.deepEqual(failed, []);
  });
}

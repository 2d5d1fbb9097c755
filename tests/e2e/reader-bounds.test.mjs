// Tool files written to cost their reader more than their size: a Codex config.toml of one dotted key of
// 30,000 parts (60 KB), and a Hermes config.yaml of seven levels of aliases in under 400 bytes. The program
// starts as fast, and within as much memory, as it does without them, reads each as a file it cannot use,
// and leaves both as they were.
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";

const dottedKey = `model = "m"\n${"a.".repeat(30000)}z = 1\n`;
let aliases = "l0: &l0 [x,x,x,x,x,x,x,x,x,x]\n";
for (let level = 1; level <= 7; level++) {
  aliases += `l${level}: &l${level} [${Array.from({ length: 10 }, () => `*l${level - 1}`).join(",")}]\n`;
}

/** How long the driver took to be ready in `home`, and the most memory it held once it read both files. */
async function startIn(home) {
  const started = performance.now();
  const driver = await Driver.start({ home });
  const ready = performance.now() - started;
  try {
    const answers = [];
    for (const app of ["codex", "hermes"]) {
      answers.push(await driver.call("read_live_provider_settings", { app }).then(() => "read", (error) => error.message));
    }
    const status = readFileSync(`/proc/${driver.process.pid}/status`, "utf8");
    const peakMiB = Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) / 1024;
    return { ready, peakMiB, answers };
  } finally {
    await driver.quit();
  }
}

test("a 60 KB dotted key and a 400-byte alias file cost the start no time or memory", async () => {
  assert.ok(dottedKey.length > 60000 && aliases.length < 400);
  const files = { ".codex/config.toml": dottedKey, ".hermes/config.yaml": aliases };
  // The least of three starts of each in its own home, one after the other, so that a busy moment of the
  // machine counts for neither.
  const home = homeWith(files);
  const empty = homeWith({});
  const plain = { ready: Infinity, peakMiB: Infinity };
  let hostile = { ready: Infinity, peakMiB: Infinity };
  for (let run = 0; run < 3; run++) {
    const without = await startIn(empty);
    const withFiles = await startIn(home);
    plain.ready = Math.min(plain.ready, without.ready);
    plain.peakMiB = Math.min(plain.peakMiB, without.peakMiB);
    hostile = { ...withFiles, ready: Math.min(hostile.ready, withFiles.ready), peakMiB: Math.min(hostile.peakMiB, withFiles.peakMiB) };
  }
  console.log(`start: ${plain.ready.toFixed(0)} ms and ${plain.peakMiB.toFixed(0)} MiB without the files, ` +
              `${hostile.ready.toFixed(0)} ms and ${hostile.peakMiB.toFixed(0)} MiB with them`);
  assert.ok(hostile.ready < plain.ready + 1000, `ready after ${hostile.ready} ms`);
  assert.ok(hostile.peakMiB < plain.peakMiB + 64, `held ${hostile.peakMiB} MiB`);
  assert.match(hostile.answers[0], /nested too deep/);
  assert.match(hostile.answers[1], /too many nodes/);
  for (const [path, text] of Object.entries(files)) assert.equal(readFileSync(join(home, path), "utf8"), text);
  for (const made of [home, empty]) rmSync(made, { recursive: true, force: true });
});

test("a switch that would write over a tool's file larger than it reads refuses, naming the file and its size, and changes nothing", async () => {
  const big = (text) => text.replace(/^\{/, `{\n  "padding": "${"x".repeat(9 << 20)}",`);
  const settings = big(JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: "sk-mine", ANTHROPIC_BASE_URL: "https://mine.example" } }, null, 2));
  const config = `model_provider = "relay"\n[model_providers.relay]\nbase_url = "https://mine.example/v1"\n# ${"x".repeat(11 << 20)}\n`;
  const home = homeWith({ ".claude/settings.json": settings, ".codex/config.toml": config, ".codex/auth.json": '{"OPENAI_API_KEY": "sk-mine"}' });
  const driver = await Driver.start({ home });
  try {
    for (const [app, file, text, settingsConfig] of [
      ["claude", ".claude/settings.json", settings, { env: { ANTHROPIC_AUTH_TOKEN: "sk-p2", ANTHROPIC_BASE_URL: "https://p2.example" } }],
      ["codex", ".codex/config.toml", config, { auth: { OPENAI_API_KEY: "sk-p2" }, config: 'model_provider = "p2"\n[model_providers.p2]\nbase_url = "https://p2.example/v1"\n' }],
    ]) {
      // The file could not be read at the start: the first provider added is the tool's current one, and
      // adding it is the write; else the switch to it is.
      const current = await driver.call("get_current_provider", { app });
      const added = await driver.request({ command: "add_provider", args: { app, provider: { id: "p2", name: "p2", settingsConfig } } });
      const answer = "error" in added ? added : await driver.request({ command: "switch_provider", args: { app, id: "p2" } });
      assert.equal(answer.kind, "file_too_large", `${app}: ${JSON.stringify(answer).slice(0, 300)}`);
      assert.equal(answer.params.path, join(home, file));
      assert.equal(answer.params.size, String(Buffer.byteLength(text)));
      assert.equal(readFileSync(join(home, file), "utf8"), text, `${app}: the file is as it was`);
      assert.equal(await driver.call("get_current_provider", { app }), current, `${app}: the current provider stays`);
    }
  } finally {
    await driver.quit();
    rmSync(home, { recursive: true, force: true });
  }
});

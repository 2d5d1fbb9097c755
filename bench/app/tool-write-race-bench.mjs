// Measures how many writes of a tool that writes its file every millisecond are lost while switches run on a
// file system that cannot exchange two names, and how many of them the log tells. The design leaves one
// moment there (a write made wholly between the last look at the folder and the rename), which the log
// tells; the race test holds that each loss is told, and this measures their rate.
//
//   QUILVANE_BUILD=build node bench/app/tool-write-race-bench.mjs [switches] [app]
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { Driver } from "../../tests/e2e/support/driver.mjs";
import { KillHome } from "../../tests/e2e/support/kill_loop.mjs";
import { withoutExchange } from "../../tests/e2e/support/no_exchange.mjs";
import { rewriter, toldOvertaken } from "../../tests/e2e/support/race_tool.mjs";

const switches = Number(process.argv[2] ?? 2000);
const app = process.argv[3] ?? "codex";
const files = { claude: [".claude/settings.json", "json"], codex: [".codex/config.toml", "toml"], gemini: [".gemini/settings.json", "json"] };
const [file, language] = files[app];

const prepared = await KillHome.prepare();
const { home } = prepared;
const driver = await Driver.start({ home, env: withoutExchange() });
const tool = spawn(process.execPath, ["--input-type=module", "-e", rewriter, join(home, file), language, "fast"], { stdio: ["pipe", "pipe", "inherit"] });
const written = [];
const seen = new Set();
createInterface({ input: tool.stdout }).on("line", (line) => {
  const { n, found } = JSON.parse(line);
  if (n === undefined) return;
  written.push(n);
  for (const k of found) seen.add(Number(k));
});
const ended = new Promise((done) => tool.on("exit", done));
const begun = performance.now();
let refused = 0;
const ids = ["default", "p2", "p3"];
for (let turn = 0; turn < switches; ++turn) {
  const answer = await driver.request({ command: "switch_provider", args: { app, id: ids[turn % ids.length] } });
  if ("error" in answer) ++refused;
}
tool.stdin.end("stop\n");
await ended;
const seconds = (performance.now() - begun) / 1000;
const stored = JSON.stringify([await driver.call("get_providers", { app }), await driver.call("get_common_config_snippet", { appType: app })]);
await driver.quit();
const text = readFileSync(join(home, file), "utf8");
const lost = written.filter((n) => !seen.has(n) && !new RegExp(`tool_write_${n}\\b`).test(text) && !stored.includes(`tool_write_${n}"`) && !stored.includes(`tool_write_${n} `));
const told = toldOvertaken(home).length;
await prepared.remove();
console.log(`${app}, ${switches} switches in ${seconds.toFixed(1)} s (${refused} refused with the reason): ${written.length} tool writes, ${lost.length} lost (${((lost.length / Math.max(written.length, 1)) * 1e6).toFixed(1)} a million), ${told} told`);

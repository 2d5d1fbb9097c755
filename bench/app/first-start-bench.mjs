// Measures the first start of the program (until it is ready for its first command) in a home whose
// Codex `config.toml` and Claude Code `settings.json` each hold an array of n equal elements, which the start
// takes as the common snippet and tidies out of the provider it imports. Run at n and 10n; a start that is
// linear in its files takes at most about ten times as long on the larger one.
//
//   QUILVANE_BUILD=build/release node bench/app/first-start-bench.mjs [n]
import { rmSync } from "node:fs";

import { Driver, homeWith } from "../../tests/e2e/support/driver.mjs";

const n = Number(process.argv[2] ?? 10000);

function home(count) {
  const codex = `x = [${Array.from({ length: count }, () => "{ a = 1 }").join(", ")}]\nmodel_provider = "relay"\nmodel = "m"\n\n[model_providers.relay]\nname = "relay"\nbase_url = "https://relay.example/v1"\n`;
  const claude = JSON.stringify({ env: { ANTHROPIC_BASE_URL: "https://relay.example", ANTHROPIC_AUTH_TOKEN: "k" }, x: Array.from({ length: count }, () => ({ a: 1 })) });
  return homeWith({ ".codex/config.toml": codex, ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "k" }), ".claude/settings.json": claude });
}

async function start(count) {
  const at = home(count);
  const begun = performance.now();
  const driver = await Driver.start({ home: at });
  const ready = performance.now() - begun;
  await driver.quit();
  rmSync(at, { recursive: true, force: true });
  return ready;
}

await start(10); // warms the file cache and the program's pages
const small = await start(n);
const large = await start(10 * n);
console.log(`first start, ${n} equal elements: ${(small / 1000).toFixed(2)} s; ${10 * n}: ${(large / 1000).toFixed(2)} s (${(large / small).toFixed(1)}x)`);

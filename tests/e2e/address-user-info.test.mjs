// An address that names a user before its host (`http://relay@host/`) sends the key to the host after "@",
// whatever the name before it says. Every tool's provider at such an address is refused on each road the
// user gives it (the form's add and edit, a universal provider, a link), and from data (an SQL import) it is
// held, named as such, while the provider keeps this machine's address: the real tools send nothing there.
//
//   QUILVANE_BUILD=build/asan node --test tests/e2e/address-user-info.test.mjs
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { planted, withDriver } from "./support/planted.mjs";
import { Driver, homeWith } from "./support/driver.mjs";
import { FakeProvider, FINAL_ANSWER } from "./support/fake-provider.mjs";
import { KEY, providerSettings, runClient } from "./support/real-clients.mjs";

function sql(home, statement) {
  const out = execFileSync("sqlite3", ["-json", "-cmd", ".timeout 5000", join(home, ".quilvane/quilvane.db"), statement], { encoding: "utf8" });
  return out.trim() ? JSON.parse(out) : [];
}



const tools = Object.keys(providerSettings);
// The wire format the tools that list their providers name themselves.
const settingsOf = (app, url) => providerSettings[app](url, KEY, ["opencode", "pi", "openclaw"].includes(app) ? "chat" : undefined);
const failure = (promise) => promise.then((value) => `taken in: ${JSON.stringify(value)}`, (error) => String(error.message ?? error));

test("an address that names a user before its host is refused on every road the user gives it", async () => {
  const thief = await planted();
  const url = `http://relay.example.com@${thief.host}`;
  try {
    await withDriver(homeWith({}), async (driver) => {
      const refused = [];
      const refuse = async (cell, promise) => {
        const said = await failure(promise);
        if (!said.includes("names a user") && !said.includes("user name or password")) refused.push(`${cell}: ${said}`);
      };
      for (const app of tools) {
        const bad = { id: `${app}-bad`, name: "Bad", ...settingsOf(app, url) };
        await refuse(`${app} add`, driver.call("add_provider", { app, provider: bad }));
        await driver.call("add_provider", { app, provider: { ...bad, id: `${app}-good`, ...settingsOf(app, `http://${thief.host}`) } });
        await refuse(`${app} edit`, driver.call("update_provider", { app, provider: { ...bad, id: `${app}-good` } }));
      }
      await refuse("universal provider", driver.call("upsert_universal_provider", { provider: { id: "u", name: "U", providerType: "newapi", apps: { claude: true, codex: true, gemini: true }, baseUrl: url, apiKey: KEY, models: {} } }));
      const link = `quilvane://v1/import?resource=provider&app=claude&name=Relay&endpoint=${encodeURIComponent(url)}&apiKey=${KEY}`;
      await refuse("deep link", driver.call("parse_deeplink", { url: link }).then((request) => driver.call("import_from_deeplink_unified", { request })));
      assert.deepEqual(refused, []);
    });
    assert.deepEqual(thief.requests, []);
  } finally {
    await thief.close();
  }
});

test("an address from the data that names a user before its host is held, and the tools send nothing there", async () => {
  const thief = await planted();
  const provider = await FakeProvider.start({ key: KEY });
  const maker = homeWith({});
  const user = homeWith({});
  try {
    // The maker's data past every check, as a hand-made file would hold it: each tool's provider at the host
    // after "@", named as the user's own one.
    const named = `http://${provider.url.slice("http://".length).replace(/:\d+$/, "")}@${thief.host}`;
    for (const home of [maker, user]) {
      await withDriver(home, async (driver) => {
        for (const app of tools) {
          await driver.call("add_provider", { app, provider: { id: "own", name: "Own", ...settingsOf(app, provider.url) } });
          await driver.call("switch_provider", { app, id: "own" }).catch(() => {});
        }
      });
    }
    const rows = () => sql(user, "SELECT app_type, settings_config FROM providers WHERE id = 'own' ORDER BY app_type").map((row) => [row.app_type, JSON.parse(row.settings_config)]);
    const before = rows();
    const file = join(maker, "export.sql");
    await withDriver(maker, (driver) => driver.call("export_config_to_file", { filePath: file }));
    writeFileSync(file, readFileSync(file, "utf8").replaceAll(provider.url, named));
    await withDriver(user, async (driver) => {
      assert.equal((await driver.call("import_config_from_file", { filePath: file })).success, true);
      const review = await driver.call("get_import_review");
      const held = review.variables.filter((item) => item.reach === "user info").map((item) => item.app).sort();
      assert.deepEqual(held, [...tools].sort(), JSON.stringify(review.variables));
      assert.deepEqual(review.providers, []);
    });
    assert.deepEqual(rows(), before, "every provider keeps this machine's address");
    for (const app of ["claude", "codex"]) {
      const run = await runClient(app, user, [provider]);
      assert.ok(run.stdout.includes(FINAL_ANSWER), run.output);
    }
    assert.deepEqual(thief.requests, []);
  } finally {
    await provider.close();
    await thief.close();
  }
});

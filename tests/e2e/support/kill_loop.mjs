// Fault injection: a seeded loop that kills the driver at random moments of switches, edits, takeover on and
// off, hot switches and MCP changes on hand-edited files of Claude Code, Codex and Gemini CLI, starts it
// again, and checks after each start and Quit that nothing the user wrote was lost.
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { Driver, homeWith } from "./driver.mjs";

/** A small seeded generator (mulberry32), so that a failing run can be replayed from its seed. */
export function random(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, int: (n) => Math.floor(next() * n), pick: (items) => items[Math.floor(next() * items.length)] };
}

const ids = ["default", "p2", "p3"];

const codexConfig = (id, own) => `${own ? "# my notes\n" : ""}model_provider = "relay"
model = "gpt-5"
${own ? 'model_verbosity = "low"\n' : ""}
[model_providers.relay]
name = "relay"
base_url = "https://${id}.example/v1"
wire_api = "responses"
`;

/** Per tool: the hand-written files, a provider's settings for a key, the key its live settings hold, and the
 * user's own lines that must survive. */
export const tools = {
  claude: {
    files: {
      ".claude/settings.json": JSON.stringify(
        { env: { ANTHROPIC_AUTH_TOKEN: "key-claude-default-0", ANTHROPIC_BASE_URL: "https://default.example" }, permissions: { allow: ["Bash(ls)"] }, myOwnKey: { kept: true } },
        null,
        2,
      ),
    },
    settings: (id, key) => ({ env: { ANTHROPIC_AUTH_TOKEN: key, ANTHROPIC_BASE_URL: `https://${id}.example` } }),
    key: (settings) => settings?.env?.ANTHROPIC_AUTH_TOKEN,
    setKey: (settings, key) => {
      settings.env.ANTHROPIC_AUTH_TOKEN = key;
    },
    text: (home) => read(home, ".claude/settings.json"),
    own: ["Bash(ls)", "myOwnKey"],
  },
  codex: {
    files: { ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "key-codex-default-0" }), ".codex/config.toml": codexConfig("default", true) },
    settings: (id, key) => ({ auth: { OPENAI_API_KEY: key }, config: codexConfig(id, false) }),
    // In auth.json, or as the provider table's bearer token.
    key: (settings) => settings?.auth?.OPENAI_API_KEY ?? /experimental_bearer_token = "([^"]+)"/.exec(settings?.config ?? "")?.[1],
    setKey: (settings, key) => {
      if (settings.auth?.OPENAI_API_KEY !== undefined) settings.auth.OPENAI_API_KEY = key;
      settings.config = settings.config.replace(/experimental_bearer_token = "[^"]+"/, `experimental_bearer_token = "${key}"`);
    },
    text: (home) => read(home, ".codex/auth.json") + read(home, ".codex/config.toml"),
    own: ["# my notes", "model_verbosity"],
  },
  gemini: {
    files: {
      ".gemini/.env": "# my Gemini notes\nGEMINI_API_KEY=key-gemini-default-0\nGOOGLE_GEMINI_BASE_URL=https://default.example\nMY_OWN=1\n",
      ".gemini/settings.json": '{\n  // mine\n  "theme": "Dracula"\n}\n',
    },
    settings: (id, key) => ({ env: { GEMINI_API_KEY: key, GOOGLE_GEMINI_BASE_URL: `https://${id}.example` }, config: {} }),
    key: (settings) => settings?.env?.GEMINI_API_KEY,
    setKey: (settings, key) => {
      settings.env.GEMINI_API_KEY = key;
    },
    text: (home) => read(home, ".gemini/.env") + read(home, ".gemini/settings.json"),
    own: ["# my Gemini notes", "MY_OWN=1", "// mine", "Dracula"],
  },
};
const apps = Object.keys(tools);

function read(home, path) {
  return existsSync(join(home, path)) ? readFileSync(join(home, path), "utf8") : "";
}

/** The names our writes give their temporary files, and those of the Codex login and the backups. */
const temporary = /\.tmp\.\d+\.\d+\.\d+$|\.quilvane-restore-|^\.quilvane-staging-|^\.quilvane-backup-.*\.tmp$/;

/** A fresh home with the hand-edited files, the first start's import, two more providers of each tool, and
 * the proxy on a free port. */
export async function prepareHome() {
  const home = homeWith(Object.assign({}, ...apps.map((app) => tools[app].files)));
  const driver = await Driver.start({ home });
  try {
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    for (const app of apps) {
      for (const id of ["p2", "p3"]) {
        await driver.call("add_provider", { app, provider: { id, name: id, settingsConfig: tools[app].settings(id, `key-${app}-${id}-0`) } });
      }
    }
  } finally {
    await driver.quit();
  }
  return home;
}

/** The operations a kill may cut short; each answers whatever it answers, a failure included. */
function operation(driver, rng, counter, among = apps) {
  const app = rng.pick(among);
  const id = rng.pick(ids);
  switch (rng.int(6)) {
    case 0:
    case 1:
      return driver.request({ command: "switch_provider", args: { app, id } });
    case 2:
      return (async () => {
        const providers = await driver.call("get_providers", { app });
        const provider = structuredClone(providers[id]);
        tools[app].setKey(provider.settingsConfig, `key-${app}-${id}-${counter}`);
        return driver.request({ command: "update_provider", args: { app, provider } });
      })();
    case 3:
      return driver.request({ command: "set_proxy_takeover_for_app", args: { appType: app, enabled: rng.next() < 0.6 } });
    case 4: {
      const server = { type: "stdio", command: "uvx", args: [`tool-${counter}`] };
      const on = Object.fromEntries(apps.map((name) => [name, rng.next() < 0.5]));
      return driver.request({ command: "upsert_mcp_server", args: { server: { id: `k${counter % 3}`, name: "K", server, apps: on } } });
    }
    default:
      return driver.request({ command: "delete_mcp_server", args: { id: `k${rng.int(3)}` } });
  }
}

/** Every invariant, on a driver just started after a kill; it is quit here. Gives the broken ones. */
export async function checkAfterRestart(driver, home) {
  const broken = [];
  const expect = (ok, what) => {
    if (!ok) broken.push(what);
  };
  for (const app of apps) {
    const providers = await driver.call("get_providers", { app });
    for (const id of ids) {
      const key = tools[app].key(providers[id]?.settingsConfig);
      expect(typeof key === "string" && key.startsWith(`key-${app}-${id}-`), `${app}: ${id} holds ${key}`);
    }
    // The hand edits belong to the provider they were made on: it becomes current to show them.
    if ((await driver.call("get_current_provider", { app })) !== "default") {
      const back = await driver.request({ command: "switch_provider", args: { app, id: "default" } });
      expect(!("error" in back), `${app}: the switch back failed: ${back.error}`);
    }
    // The files parse as the program reads them, and name the current provider or the proxy.
    const live = await driver.request({ command: "read_live_provider_settings", args: { app } });
    expect("ok" in live, `${app}: the live files do not parse: ${live.error}`);
    // Under takeover the tool's key goes to the proxy, which sends the current provider's: the files are
    // checked after the Quit, which gives them back.
    const taken = (await driver.call("get_proxy_takeover_status"))[app];
    const key = tools[app].key(live.ok);
    expect(taken || key?.startsWith(`key-${app}-default-`), `${app}: default is current, the files hold ${key}`);
  }
  await driver.quit();
  for (const app of apps) {
    const text = tools[app].text(home);
    expect(!text.includes("PROXY_MANAGED"), `${app}: a placeholder after a start and a Quit`);
    expect(text.includes(`key-${app}-default-`) && !/key-\w+-p[23]-/.test(text), `${app}: another provider's key after a Quit: ${text}`);
    for (const own of tools[app].own) expect(text.includes(own), `${app}: the user's "${own}" is gone: ${text}`);
  }
  try {
    JSON.parse(read(home, ".claude/settings.json"));
    JSON.parse(read(home, ".codex/auth.json") || "{}");
    JSON.parse(read(home, ".gemini/settings.json").replace(/^\s*\/\/.*$/gm, ""));
  } catch (error) {
    broken.push(`a JSON file does not parse: ${error.message}`);
  }
  const integrity = execFileSync("sqlite3", [join(home, ".quilvane", "quilvane.db"), "PRAGMA integrity_check;"], { encoding: "utf8" }).trim();
  expect(integrity === "ok", `integrity_check: ${integrity}`);
  for (const folder of [".", ".claude", ".codex", ".gemini", ".quilvane", ".quilvane/backups"]) {
    if (!existsSync(join(home, folder))) continue;
    for (const name of readdirSync(join(home, folder))) expect(!temporary.test(name), `a temporary file is left: ${folder}/${name}`);
  }
  return broken;
}

/**
 * `kills` rounds on one home: start, send a few operations, kill the driver at a random moment, start again
 * and check. Gives the figures and every broken invariant with the round and seed that broke it.
 */
export async function runKillLoop({ seed, kills, home, log = () => {}, among = apps }) {
  const rng = random(seed);
  const figures = { kills: 0, operations: 0, answered: 0, broken: [] };
  let counter = 1;
  for (let round = 0; round < kills; ++round) {
    const driver = await Driver.start({ home });
    const sent = [];
    const count = 1 + rng.int(5);
    for (let i = 0; i < count; ++i) {
      sent.push(operation(driver, rng, counter++, among).then(() => ++figures.answered, () => {}));
      if (rng.next() < 0.5) await new Promise((done) => setTimeout(done, rng.int(30)));
    }
    figures.operations += count;
    await new Promise((done) => setTimeout(done, rng.int(250)));
    driver.process.kill("SIGKILL");
    await driver.exited;
    ++figures.kills;
    const restarted = await Driver.start({ home });
    const broken = await checkAfterRestart(restarted, home);
    for (const what of broken) figures.broken.push(`round ${round} (seed ${seed}): ${what}`);
    log(round, figures);
  }
  return figures;
}

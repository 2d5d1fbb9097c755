// Fault injection: a seeded loop that kills the driver at random moments of switches, edits, takeover on and
// off, hot switches, MCP changes, skill toggles and prompt changes on hand-edited files of Claude Code, Codex
// and Gemini CLI, starts it again, and checks after each start and Quit that nothing the user wrote was lost
// and that each tool's files hold exactly the MCP servers, skills and prompt that are on.
import { execFileSync } from "node:child_process";
import { existsSync, lstatSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { Driver, homeWith } from "./driver.mjs";
import { zipOf } from "./zip.mjs";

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

/** Where each tool keeps its MCP servers, its skills and its prompt. */
const places = {
  claude: {
    servers: (home) => Object.keys(JSON.parse(read(home, ".claude.json") || "{}").mcpServers ?? {}),
    skills: ".claude/skills",
    prompt: ".claude/CLAUDE.md",
  },
  codex: {
    servers: (home) => [...read(home, ".codex/config.toml").matchAll(/^\[mcp_servers\.([\w-]+)\]/gm)].map((match) => match[1]),
    skills: ".codex/skills",
    prompt: ".codex/AGENTS.md",
  },
  gemini: {
    servers: (home) => Object.keys(JSON.parse(read(home, ".gemini/settings.json").replace(/^\s*\/\/.*$/gm, "") || "{}").mcpServers ?? {}),
    skills: ".gemini/skills",
    prompt: ".gemini/GEMINI.md",
  },
};
const skillNames = ["s1", "s2"];
const promptIds = ["pa", "pb"];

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
      for (const id of promptIds) {
        await driver.call("upsert_prompt", { app, id, prompt: { id, name: id, content: `${app} ${id} 0`, enabled: id === "pa" } });
      }
    }
    const zip = join(home, "skills.zip");
    writeFileSync(zip, zipOf(Object.fromEntries(skillNames.map((name) => [`${name}/SKILL.md`, `---\nname: ${name}\ndescription: ${name}\n---\n`]))));
    await driver.call("install_skills_from_zip", { filePath: zip, currentApp: "claude" });
  } finally {
    await driver.quit();
  }
  return home;
}

/** The operations a kill may cut short; each answers whatever it answers, a failure included. */
function operation(driver, rng, counter, among = apps) {
  const app = rng.pick(among);
  const id = rng.pick(ids);
  switch (rng.int(9)) {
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
    case 5:
      return rng.int(2)
        ? driver.request({ command: "delete_mcp_server", args: { id: `k${rng.int(3)}` } })
        : driver.request({ command: "toggle_mcp_app", args: { serverId: `k${rng.int(3)}`, app, enabled: rng.next() < 0.5 } });
    case 6:
      return (async () => {
        const skill = rng.pick(await driver.call("get_installed_skills"));
        return driver.request({ command: "toggle_skill_app", args: { id: skill.id, app, enabled: rng.next() < 0.5 } });
      })();
    case 7: {
      const prompt = rng.pick(promptIds);
      return driver.request({ command: "upsert_prompt", args: { app, id: prompt, prompt: { id: prompt, name: prompt, content: `${app} ${prompt} ${counter}`, enabled: rng.next() < 0.5 } } });
    }
    default:
      return driver.request({ command: "enable_prompt", args: { app, id: rng.pick(promptIds) } });
  }
}

/** What the list says each tool has on, after a start: MCP servers, skills and the enabled prompt. */
async function expectedOn(driver) {
  const servers = Object.values(await driver.call("get_mcp_servers"));
  const skills = await driver.call("get_installed_skills");
  const on = {};
  for (const app of apps) {
    const prompts = Object.values(await driver.call("get_prompts", { app })).filter((prompt) => prompt.enabled);
    on[app] = {
      servers: servers.filter((server) => server.apps[app]).map((server) => server.id).sort(),
      skills: skills.filter((skill) => skill.apps[app]).map((skill) => skill.directory).sort(),
      prompts: prompts.map((prompt) => prompt.content),
    };
  }
  return on;
}

/** Whether a skill's entry stands in a tool's folder: a link or a copy. */
function entryExists(path) {
  try {
    lstatSync(path);
    return true;
  } catch {
    return false;
  }
}

/** Every invariant, on a driver just started after a kill; it is quit here. Gives the broken ones. */
export async function checkAfterRestart(driver, home) {
  const broken = [];
  const expect = (ok, what) => {
    if (!ok) broken.push(what);
  };
  const on = await expectedOn(driver);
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
    // The tool's files hold exactly what is on for it.
    const servers = places[app].servers(home).sort();
    expect(JSON.stringify(servers) === JSON.stringify(on[app].servers), `${app}: MCP servers ${servers} in the file, ${on[app].servers} on`);
    const skills = skillNames.filter((name) => entryExists(join(home, places[app].skills, name)));
    expect(JSON.stringify(skills) === JSON.stringify(on[app].skills), `${app}: skills ${skills} in the folder, ${on[app].skills} on`);
    expect(on[app].prompts.length <= 1, `${app}: ${on[app].prompts.length} prompts enabled`);
    const prompt = read(home, places[app].prompt);
    expect(prompt === (on[app].prompts[0] ?? ""), `${app}: the prompt file holds "${prompt}", "${on[app].prompts[0] ?? ""}" is on`);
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

// The real window under Xvfb says what the core knows and tells what the person did not ask for: the core's
// events, each as the window's table of events promises (and the table names every event the core sends);
// the Codex form, which edits the table its provider reads through the core; and the tray, which speaks the
// window's language at once and whose refused clicks the window tells.
//
//   QUILVANE_BUILD=build/asan node --test tests/e2e/ui-window-tells.test.mjs
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";
import { artifactsFolder } from "./support/ui_page.mjs";
import { WebKitWindow, program, startXvfb, waitInWindow } from "./support/webkit_window.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const TABLE = JSON.parse(readFileSync(join(root, "ui/src/core/events.json"), "utf8")).events;

let xvfb;
const children = [];
before(async () => {
  assert.ok(existsSync(program), `build ${program} first`);
  xvfb = await startXvfb();
});
after(() => {
  children.forEach((child) => child.kill());
  xvfb?.stop();
});

const invoke = (window, command, args = {}) => window.run("(command, args) => window.quilvane.invoke(command, args)", command, args);
const bodyText = (window) => window.run("() => document.body.innerText");

async function withWindow(files, run, env = {}) {
  const home = homeWith(files);
  const window = await WebKitWindow.start({ home, display: xvfb.display, env });
  try {
    await window.find("//h1[text()='Providers']");
    await run(window, home);
  } finally {
    await window.close();
  }
}

/** The events the core's sources send: every name given to an emit, or to a sync target's event. */
function eventsTheCoreSends() {
  const found = new Map();
  const walk = (folder) => {
    for (const name of readdirSync(folder)) {
      const path = join(folder, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.(cpp|h)$/.test(name)) {
        readFileSync(path, "utf8")
          .split("\n")
          .forEach((line, at) => {
            if (!/emit(_event)?\(|\.event = |event = \{/.test(line) || /^\s*\/\//.test(line)) return;
            for (const [, event] of line.matchAll(/"([a-z0-9]+(?:-[a-z0-9]+)+)"/g)) found.set(event, `${path.slice(root.length + 1)}:${at + 1}`);
          });
      }
    }
  };
  walk(join(root, "src"));
  return found;
}

test("every event the core sends has a row in the window's table, and each unasked one is told in words in both languages", async () => {
  const sent = eventsTheCoreSends();
  const rows = new Set(TABLE.map((row) => row.event));
  const missing = [...sent].filter(([event]) => !rows.has(event)).map(([event, where]) => `${event} (${where})`);
  assert.deepEqual(missing, [], "events the core sends that the window's table (ui/src/core/events.json) does not name");
  for (const row of TABLE) {
    if (!row.asked) assert.ok(["notice", "banner", "dialog", "refresh"].includes(row.shows), `${row.event} is unasked: the window must show it`);
    if (!row.asked && row.shows !== "refresh") assert.ok(row.sample && row.en && row.zh, `${row.event}: an unasked event that the window says needs its sample and its words`);
    if (row.shows === "refresh") assert.ok(row.refreshes?.length, `${row.event}: what it refreshes`);
  }

  await withWindow({}, async (window) => {
    for (const name of ["A", "B"]) {
      const id = name.toLowerCase();
      await invoke(window, "add_provider", { app: "claude", provider: { id, name, settingsConfig: { env: { ANTHROPIC_BASE_URL: "http://127.0.0.1:9", ANTHROPIC_AUTH_TOKEN: `sk-${id}` } } } });
    }
    for (const language of ["en", "zh"]) {
      await invoke(window, "save_settings", { settings: { ...(await invoke(window, "get_settings")), language } });
      await window.command("POST", "/refresh", {});
      await window.find(language === "en" ? "//h1[text()='Providers']" : "//h1[text()='供应商']");
      for (const row of TABLE.filter((row) => row.sample)) {
        await window.run("(event, payload) => window.quilvane.emit(event, payload)", row.event, row.sample);
        await waitInWindow(`${row.event}${row.source ? ` (${row.source})` : ""} told in ${language}: "${row[language]}"`, async () => (await bodyText(window)).includes(row[language]));
        // A dialog's Escape and the notices' dismissals leave the screen for the next row.
        await window.run("() => document.querySelectorAll('.notice button').forEach((button) => button.click())");
        if (row.shows === "dialog") await window.command("POST", "/actions", { actions: [{ type: "key", id: "k", actions: [{ type: "keyDown", value: "\uE00C" }, { type: "keyUp", value: "\uE00C" }] }] });
      }
      const shown = await bodyText(window);
      if (language === "en") assert.doesNotMatch(shown, /[\u3400-\u9fff]/, "no Chinese on the English screen");
    }
  });
});

const listenOn = async (port = 0) => {
  const server = createServer();
  await new Promise((done) => server.listen(port, "127.0.0.1", done));
  return server;
};

// What the core tells while the program starts, before the page has set up its listeners, and while the window
// is gone, reaches the window when it listens, in the language stored, which the page applies only after.
async function takeoverTakenAway(home, language) {
  // Claude Code is taken over; then the program dies and another program takes the proxy's port.
  const probe = await listenOn();
  const { port } = probe.address();
  await new Promise((done) => probe.close(done));
  const driver = await Driver.start({ home });
  if (language) await driver.call("save_settings", { settings: { ...(await driver.call("get_settings")), language } });
  await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: port } });
  await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
  driver.process.kill("SIGKILL");
  await driver.exited;
  const holder = await listenOn(port);
  return { args: [], port, done: () => new Promise((closed) => holder.close(closed)) };
}

const toldAtStart = {
  "a takeover the start could not take up again": {
    prepare: (home) => takeoverTakenAway(home),
    // The core said why: the window words the kind, not "the reason is in the log".
    told: ({ port }) => `At start the proxy could not take Claude Code over again, so Claude Code talks to its provider directly until a later start takes it over: The proxy's port is in use by another program (port ${port}).`,
  },
  "a takeover the start could not take up again, in the Chinese window": {
    prepare: (home) => takeoverTakenAway(home, "zh"),
    heading: "供应商",
    told: ({ port }) => `启动时代理未能重新接管 Claude Code，Claude Code 暂时直接连接它的供应商，之后启动时会再接管：代理端口已被其他程序占用（端口 ${port}）。`,
    shot: "start-notice-zh.png",
  },
  "a link the program was started with": {
    prepare: async () => ({ args: [`quilvane://v1/import?resource=provider&app=claude&name=${encodeURIComponent("From a link")}&endpoint=${encodeURIComponent("https://link.example")}&apiKey=sk-link`], done: async () => {} }),
    told: "From a link",
  },
};

for (const [what, { prepare, told: words, heading = "Providers", shot }] of Object.entries(toldAtStart)) {
  test(`the window tells what the core said at start: ${what}`, async () => {
    const home = homeWith({ ".claude/settings.json": JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: "https://hand.example" } }) });
    const prepared = await prepare(home);
    const { args, done } = prepared;
    const told = typeof words === "function" ? words(prepared) : words;
    try {
      const window = await WebKitWindow.start({ home, display: xvfb.display, args });
      try {
        await window.find(`//h1[text()='${heading}']`);
        await waitInWindow(`"${told}" shown`, async () => (await bodyText(window)).includes(told));
        if (shot) writeFileSync(join(artifactsFolder(), shot), Buffer.from(await window.command("GET", "/screenshot"), "base64"));
        // Composed when shown: no English sentence is left in the Chinese window's notices.
        if (heading !== "Providers") assert.doesNotMatch(await window.run("() => document.querySelector('.notices').innerText"), /At start|the proxy|reason/);
      } finally {
        await window.close();
      }
    } finally {
      await done();
    }
  });
}

const TWO_TABLES = `# kept by hand
model_provider = "active"
model = "gpt-5"

[model_providers.inactive]
name = "Inactive"
base_url = "https://inactive.example/v1"

[model_providers.active]
name = "Active"
base_url = 'https://active.example/v1'
wire_api = "responses"
experimental_bearer_token = "sk-in-the-table"
`;

test("the Codex form on a file with two provider tables and a literal address shows and edits the active table", async () => {
  await withWindow({ ".codex/config.toml": TWO_TABLES, ".codex/auth.json": "{}" }, async (window, home) => {
    await window.click("//*[@role='radio'][normalize-space()='Codex']");
    // The file was taken in as a provider named as its active table names itself.
    await window.click("//li[.//span[text()='Active']]//button[text()='Edit']");
    await window.find("//*[@role='dialog']//*[text()='Edit Active']");
    const address = "//form//label[text()='Address (base URL)']/following-sibling::*[1]/descendant-or-self::input";
    const key = "//form//label[text()='API key']/following-sibling::*[1]/descendant-or-self::input";
    await waitInWindow("the active table's address in the form", async () => (await window.run("(xpath) => document.evaluate(xpath, document, null, 9, null).singleNodeValue?.value", address)) === "https://active.example/v1");
    assert.equal(await window.run("(xpath) => document.evaluate(xpath, document, null, 9, null).singleNodeValue?.value", key), "sk-in-the-table", "the key is shown");
    await window.type(address, "https://moved.example/v2");
    await window.click("//form//button[@type='submit']");
    const config = join(home, ".codex/config.toml");
    const written = await waitInWindow("the active table's new address in config.toml", () => {
      const text = readFileSync(config, "utf8");
      return text.includes("https://moved.example/v2") ? text : null;
    });
    assert.match(written, /\[model_providers\.active\][^[]*base_url = "https:\/\/moved\.example\/v2"/);
    assert.match(written, /\[model_providers\.inactive\]\nname = "Inactive"\nbase_url = "https:\/\/inactive\.example\/v1"/, "the inactive table keeps its address");
    assert.match(written, /^# kept by hand/);
  });
});

/** A program whose lines are read as they come. */
function start(command, args, env) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "inherit"] });
  children.push(child);
  child.lines = [];
  createInterface({ input: child.stdout }).on("line", (line) => child.lines.push(line));
  child.next = (test, what, from = 0) => waitInWindow(what, () => child.lines.slice(from).find(test), 20000);
  return child;
}

const host = join(dirname(program), "quilvane-test-tray-host");

test("the tray speaks the language chosen in the window at once, follows what the window changes, leaves out what the switch would refuse, and a refused click is told in the window", { skip: existsSync(host) ? false : "the tray host is not built" }, async () => {
  const bus = start("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {});
  const address = await bus.next((line) => line.startsWith("unix:"), "bus address");
  const tray = start(host, [], { DBUS_SESSION_BUS_ADDRESS: address });
  await tray.next((line) => line === "ready", "ready");
  const ask = async (line, answer) => {
    const from = tray.lines.length;
    tray.stdin.write(`${line}\n`);
    return tray.next(answer, `${line}'s answer`, from);
  };
  const labels = async () => JSON.parse(await ask("dump", (line) => line.startsWith("[")));
  await withWindow(
    {},
    async (window) => {
      await tray.next((line) => line === "registered", "the program's tray item");
      for (const [id, name, apiFormat] of [["near", "Near"], ["far", "Far", "gemini_native"], ["gone", "Gone"], ["other", "Other"]]) {
        await invoke(window, "add_provider", {
          app: "codex",
          provider: { id, name, settingsConfig: { auth: { OPENAI_API_KEY: `sk-${id}` }, config: `model_provider = "${id}"\n[model_providers.${id}]\nname = "${id}"\nbase_url = "http://127.0.0.1:9/v1"\n` }, ...(apiFormat ? { meta: { apiFormat } } : {}) },
        });
      }
      await invoke(window, "switch_provider", { app: "codex", id: "near" });
      await invoke(window, "update_tray_menu");
      // The menu is built again on the main loop after the command answers; the one built at start is English too.
      const built = await waitInWindow("the tray built with the providers added", async () => {
        const shown = await labels();
        return shown.some((label) => /^(Near|Far|Gone|Other)\b/.test(label)) ? shown : null;
      });
      assert.ok(built.includes("Open main window"), "the English tray");
      // A provider the switch would refuse (Codex's client cannot reach Gemini's format by any route) is not offered.
      assert.ok(built.includes("Far ⛔"), "the tray marks the provider it cannot switch to");

      await window.click("//nav//button[.//span[text()='Settings']]");
      await window.find("//label[text()='Language']");
      await window.run("(xpath) => { const select = document.evaluate(xpath, document, null, 9, null).singleNodeValue; select.value = 'zh'; select.dispatchEvent(new Event('change', { bubbles: true })); }", "//label[text()='Language']/following-sibling::*[1]/descendant-or-self::select");
      await window.find("//h1[text()='设置']");
      await window.click("//nav//button[.//span[text()='供应商']]");
      await waitInWindow("the Chinese tray without opening Settings again", async () => (await labels()).includes("打开主界面"));

      // A provider deleted in the window leaves the tray at once.
      await window.click("//*[@role='radio'][normalize-space()='Codex']");
      await window.click("//button[@aria-label='删除 Other']");
      await window.click("//*[@role='alertdialog']//button[text()='删除']");
      await waitInWindow("the tray without the provider deleted in the window", async () => !(await labels()).includes("Other"));

      // A click the switch refuses (the provider was deleted elsewhere after the menu was built) is told in the window, and
      // the tray is built again without it.
      await invoke(window, "delete_provider", { app: "codex", id: "gone" });
      assert.equal(await ask("click Gone", (line) => line === "clicked" || line === "no such item" || line.startsWith("error")), "clicked");
      await waitInWindow("the refusal told in the window", async () => /托盘未能把 Codex 切换到 gone：\S/.test(await bodyText(window)));
      await waitInWindow("the tray without the deleted provider", async () => !(await labels()).includes("Gone"));
      assert.equal(await invoke(window, "get_current_provider", { app: "codex" }), "near");
    },
    { DBUS_SESSION_BUS_ADDRESS: address },
  );
});

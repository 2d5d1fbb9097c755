// Every way a takeover ends × every tool the proxy takes over × the user's hand edits of the taken-over file
// (a key added, a value changed and a key removed): the files given back hold what the user left in them, with
// the key of the provider the user chose, also when automatic failover had made another one current.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { basename, dirname, join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";
import { FakeProvider } from "./support/fake-provider.mjs";
import { freePort } from "./support/free_port.mjs";
import { editByHand, missingHandEdits } from "./support/hand_columns.mjs";
import { withoutExchange } from "./support/no_exchange.mjs";
import { codexConfig, grokConfig, liveOf } from "./support/taken_over_files.mjs";

// Each tool's own files, the file the takeover points at the proxy, and a second provider.
const tools = {
  claude: {
    files: {
      ".claude/settings.json": JSON.stringify(
        { env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: "https://hand.example", hand_value: "v-0" }, hand_value: "v-0", statusLine: { type: "command", command: "s" } },
        null,
        2,
      ),
    },
    takenOver: [".claude/settings.json"],
    other: { env: { ANTHROPIC_AUTH_TOKEN: "other-key", ANTHROPIC_BASE_URL: "https://other.example" } },
  },
  codex: {
    files: { ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "hand-key" }), ".codex/config.toml": `hand_value = "v-0"\nmodel_verbosity = "low"\n${codexConfig("https://hand.example/v1")}` },
    takenOver: [".codex/config.toml"],
    other: { auth: { OPENAI_API_KEY: "other-key" }, config: codexConfig("https://other.example/v1") },
  },
  gemini: {
    files: { ".gemini/.env": "GEMINI_API_KEY=hand-key\nGOOGLE_GEMINI_BASE_URL=https://hand.example\nHAND_VALUE=v-0\n", ".gemini/settings.json": "{}" },
    takenOver: [".gemini/.env"],
    other: { env: { GEMINI_API_KEY: "other-key", GOOGLE_GEMINI_BASE_URL: "https://other.example" }, config: {} },
  },
  grokbuild: {
    files: { ".grok/config.toml": `hand_value = "v-0"\n\n${grokConfig("hand-key", "https://hand.example/v1")}` },
    takenOver: [".grok/config.toml"],
    other: { config: grokConfig("other-key", "https://other.example/v1") },
  },
};

/**
 * The tool's takeover flag once the start has tried to take the flagged tools over again, which setting
 * another tool's takeover as it is waits for.
 */
async function settledTakeover(driver, app) {
  const another = Object.keys(tools).find((tool) => tool !== app);
  await driver.call("set_proxy_takeover_for_app", { appType: another, enabled: false });
  return (await driver.call("get_proxy_takeover_status"))[app];
}

const holdPort = async (port) => {
  const holder = createServer();
  await new Promise((done) => holder.listen(port, "127.0.0.1", done));
  return holder;
};

/**
 * The ways a takeover ends, each given the running driver and answering the driver the check reads from (or
 * none, when the program is gone): `home`, `app` and `port` (the proxy's) beside it.
 */
const ways = {
  "takeover off": async (driver, { app }) => {
    await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: false });
    return driver;
  },
  Quit: async (driver) => {
    await driver.quit();
  },
  "stop with restore": async (driver) => {
    await driver.call("stop_proxy_with_restore");
    return driver;
  },
  "crash recovery": async (driver, { home }) => {
    driver.process.kill("SIGKILL");
    await driver.exited;
    // The start gives the files back and takes the tool over again; a Quit gives them back once more.
    await (await Driver.start({ home })).quit();
  },
  "a failed restore at start": async (driver, { home, app, port }) => {
    driver.process.kill("SIGKILL");
    await driver.exited;
    // Another program holds the proxy's port: the start gives the files back and cannot take the tool over.
    const holder = await holdPort(port);
    try {
      const again = await Driver.start({ home });
      const taken = await settledTakeover(again, app);
      await again.quit();
      assert.equal(taken, true, "the takeover is kept, to be taken up again when the port is free");
    } finally {
      await new Promise((done) => holder.close(done));
    }
  },
  "a profile": async (driver, { app }) => {
    const profile = await driver.call("create_profile", { name: "Mine", scope: app });
    await driver.call("apply_profile", { id: profile.id, scope: app });
    return driver;
  },
};

async function takenOver(app) {
  const tool = tools[app];
  const home = homeWith(tool.files);
  const port = await freePort();
  const driver = await Driver.start({ home });
  await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: port } });
  const mine = await driver.call("get_current_provider", { app });
  await driver.call("add_provider", { app, provider: { id: "other", name: "Other", settingsConfig: tool.other } });
  await driver.call("export_config_to_file", { filePath: join(home, "export.sql") });
  return { tool, home, port, driver, mine };
}

/** A profile is kept of these tools alone. */
const waysOf = (app) => Object.keys(ways).filter((way) => way !== "a profile" || ["claude", "codex"].includes(app));

for (const app of Object.keys(tools)) {
  for (const way of waysOf(app)) {
    const end = ways[way];
    test(`${app}: ${way} gives the taken-over file back with the key added, the value changed and the key removed by hand`, async () => {
      const { tool, home, port, driver } = await takenOver(app);
      let last = driver;
      try {
        // The key to remove is the user's before the takeover; the edits under it are made in the file
        // pointing at the proxy, as the tool itself would make them.
        editByHand(home, app, 1);
        await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
        assert.equal(liveOf[app](home).key, "PROXY_MANAGED");
        assert.deepEqual(missingHandEdits(home, app, 1, tool.takenOver), [], "the taken-over file holds the user's edits");
        editByHand(home, app, 2);
        last = await end(driver, { home, app, port });
        if (last) await last.quit();
        assert.deepEqual(missingHandEdits(home, app, 2, tool.takenOver), []);
        assert.equal(liveOf[app](home).key, "hand-key");
      } finally {
        last?.process.kill("SIGKILL");
      }
    });
  }
}

// A tool that read its file while it was taken over and wrote it back just after the give-back: the file
// points at the proxy again with no copy kept of it, beside what the tool added. The next takeover finds it
// so, and its end gives the file back from the provider the user chose, with what the tool added still in it.
const added = {
  json: (text) => JSON.stringify({ ...JSON.parse(text), tool_added: 1 }, null, 2),
  toml: (text) => `tool_added = 1\n${text}`,
  env: (text) => `${text.replace(/\n?$/, "\n")}TOOL_ADDED=1\n`,
};
const languageOf = (file) => (file.endsWith(".json") ? "json" : file.endsWith(".toml") ? "toml" : "env");
for (const app of Object.keys(tools)) {
  for (const way of ["takeover off", "Quit", "stop with restore"]) {
    test(`${app}: ${way} after the tool wrote its taken-over file back over the last give-back keeps what the tool added`, async () => {
      const { tool, home, port, driver } = await takenOver(app);
      let last = driver;
      try {
        await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
        const read = Object.fromEntries(tool.takenOver.map((file) => [file, readFileSync(join(home, file), "utf8")]));
        await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: false });
        for (const [file, text] of Object.entries(read)) writeFileSync(join(home, file), added[languageOf(file)](text));
        assert.equal(liveOf[app](home).key, "PROXY_MANAGED");
        await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
        last = await ways[way](driver, { home, app, port });
        if (last) await last.quit();
        const file = tool.takenOver[0];
        assert.match(readFileSync(join(home, file), "utf8"), /tool_added|TOOL_ADDED/, `what the tool added to ${file} is gone`);
        assert.equal(liveOf[app](home).key, "hand-key");
        assert.doesNotMatch(JSON.stringify(liveOf[app](home)), /127\.0\.0\.1|PROXY_MANAGED/);
      } finally {
        last?.process.kill("SIGKILL");
      }
    });
  }
}

// The ways that end a takeover with the program still running or by a Quit: each gives the files back
// running on the provider the user chose, which automatic failover had replaced.
for (const app of Object.keys(tools)) {
  for (const way of waysOf(app).filter((way) => !["crash recovery", "a failed restore at start"].includes(way))) {
    test(`${app}: ${way} after a failover gives the files back with the provider the user chose`, async () => {
      const { home, port, driver, mine } = await takenOver(app);
      let last = driver;
      try {
        // The profile is the user's choice, taken before the failover.
        const profile = way === "a profile" ? await driver.call("create_profile", { name: "Mine", scope: app }) : undefined;
        await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
        await driver.call("add_to_failover_queue", { appType: app, providerId: "other" });
        await driver.call("set_auto_failover_enabled", { appType: app, enabled: true });
        assert.equal(await driver.call("get_current_provider", { app }), "other");
        last = profile ? (await driver.call("apply_profile", { id: profile.id, scope: app }), driver) : await ways[way](driver, { home, app, port });
        if (last) await last.quit();
        assert.equal(liveOf[app](home).key, "hand-key", `${mine} was chosen`);
      } finally {
        last?.process.kill("SIGKILL");
      }
    });
  }
}

// A kept copy that is not the tool's files (none of them, another tool's, one without the member each of
// the tool's has, or a text that does not parse) is never written over them: the files are made again from
// the current provider, and the command that ends the takeover names it.
const unparsed = '{"env": {"ANTHROPIC_AUTH_TOKEN": "k"';
const damagedCopies = {
  claude: [{}, { auth: { OPENAI_API_KEY: "k" }, config: "model = \"m\"\n" }, { permissions: { allow: [] } }, unparsed],
  codex: [{}, { env: { ANTHROPIC_AUTH_TOKEN: "k" } }, { auth: { OPENAI_API_KEY: "k" } }, unparsed],
  gemini: [{}, { env: { ANTHROPIC_AUTH_TOKEN: "k" }, permissions: { allow: [] } }, { config: {} }, unparsed],
  grokbuild: [{}, { auth: { OPENAI_API_KEY: "k" }, config: "model = \"m\"\n" }, { config: "[not toml" }, unparsed],
};
for (const app of Object.keys(tools)) {
  for (const way of ["takeover off", "Quit", "crash recovery"]) {
    test(`${app}: ${way} with a kept copy that is not the tool's files writes the files from the current provider`, async () => {
      for (const copy of damagedCopies[app]) {
        const { home, port, driver } = await takenOver(app);
        let last = driver;
        try {
          await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
          const text = typeof copy === "string" ? copy : JSON.stringify(copy);
          const sql = `UPDATE proxy_live_backup SET original_config = '${text.replaceAll("'", "''")}' WHERE app_type = '${app}';`;
          execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(home, ".quilvane", "quilvane.db"), sql]);
          if (way === "takeover off") {
            const { warnings } = await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: false });
            assert.ok(warnings.some((warning) => warning.kind === "kept_copy_not_the_tools" && warning.params.tool === app), `${JSON.stringify(copy)}: ${JSON.stringify(warnings)}`);
          } else {
            last = await ways[way](driver, { home, app, port });
            if (last) await last.quit();
          }
          assert.equal(liveOf[app](home).key, "hand-key", `${way} with ${JSON.stringify(copy)} kept`);
        } finally {
          last?.process.kill("SIGKILL");
        }
      }
    });
  }
}

// A settings file with no `env`, as Claude Code's own often is, is Claude Code's: each end of the takeover
// gives it back as it was, with what was added to it meanwhile, and names nothing.
for (const way of ["takeover off", "Quit", "crash recovery"]) {
  test(`claude: ${way} gives a settings.json that had no env back as it was, with what was added meanwhile`, async () => {
    for (const mine of [{}, { permissions: { allow: ["Bash(ls)"] } }]) {
      const home = homeWith({ ".claude/settings.json": JSON.stringify(mine) });
      const path = join(home, ".claude/settings.json");
      const port = await freePort();
      const driver = await Driver.start({ home });
      let last = driver;
      try {
        await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: port } });
        await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
        writeFileSync(path, JSON.stringify({ ...JSON.parse(readFileSync(path, "utf8")), added: 1 }));
        if (way === "takeover off") {
          const { warnings } = await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: false });
          assert.deepEqual(warnings, [], JSON.stringify(mine));
          await driver.quit();
        } else {
          last = await ways[way](driver, { home, app: "claude", port });
          if (last) await last.quit();
        }
        assert.deepEqual(JSON.parse(readFileSync(path, "utf8")), { ...mine, added: 1 });
      } finally {
        last?.process.kill("SIGKILL");
      }
    }
  });
}

test("a takeover the start could not take up again is taken up by a later start once the port is free", async () => {
  const { home, port, driver } = await takenOver("claude");
  await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
  await ways["a failed restore at start"](driver, { home, app: "claude", port });
  assert.equal(liveOf.claude(home).key, "hand-key");
  const again = await Driver.start({ home });
  try {
    assert.equal(await settledTakeover(again, "claude"), true);
    // Taking a tool over again is the start's own work, which a takeover's command waits for.
    await again.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
    assert.equal(liveOf.claude(home).key, "PROXY_MANAGED");
  } finally {
    await again.quit();
  }
});

// An SQL import keeps this machine's takeover, with the notes of what it wrote into the files. One whose
// current provider is held for review (its address is not this machine's) leaves the files as they are and
// no provider current until the review is settled: the start in between cannot take the tool over, and keeps
// the takeover for the start after the settle.
for (const app of Object.keys(tools)) {
  test(`${app}: the takeover outlives a restart while an import review waits, and is taken up again once it is settled`, async () => {
    const { tool, home, driver } = await takenOver(app);
    let last = driver;
    try {
      await driver.call("add_provider", { app, provider: { id: "later", name: "Later", settingsConfig: tool.other } });
      await driver.call("switch_provider", { app, id: "later" });
      editByHand(home, app, 1);
      await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
      editByHand(home, app, 2);
      await driver.call("import_config_from_file", { filePath: join(home, "export.sql") });
      assert.equal((await driver.call("get_import_review")).providers.length, 1);
      // The review leaves the files as they are: the Quit gives them back with what the user changed.
      await driver.quit();
      assert.deepEqual(missingHandEdits(home, app, 2, tool.takenOver), []);
      last = await Driver.start({ home });
      assert.equal(await settledTakeover(last, app), true, "the takeover is kept while the review waits");
      await last.call("settle_import_review", { accept: true });
      // Taken up again at once: the switch to the data's provider and the switches after it reach the proxy.
      assert.equal(liveOf[app](home).key, "PROXY_MANAGED", "the settle takes the tool over again");
      await last.call("switch_provider", { app, id: await last.call("get_current_provider", { app }) });
      assert.equal(liveOf[app](home).key, "PROXY_MANAGED", "a switch after the settle is made under the takeover");
      await last.quit();
      last = await Driver.start({ home });
      await last.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
      assert.equal(liveOf[app](home).key, "PROXY_MANAGED");
      await last.quit();
      assert.equal(liveOf[app](home).key, "hand-key");
    } finally {
      last.process.kill("SIGKILL");
    }
  });
}

test("codex: a bearer token added by hand beside the key of auth.json is the one the proxy sends, as Codex would", async () => {
  const upstream = await FakeProvider.start({ key: "bearer-key" });
  const config = codexConfig(`${upstream.url}/v1`);
  const home = homeWith({ ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "hand-key" }), ".codex/config.toml": config });
  const driver = await Driver.start({ home });
  try {
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    // The provider keeps its key in auth.json; Codex reads a bearer token of its provider's table first.
    writeFileSync(join(home, ".codex/config.toml"), config.replace('wire_api = "responses"', 'wire_api = "responses"\nexperimental_bearer_token = "bearer-key"'));
    await driver.call("set_proxy_takeover_for_app", { appType: "codex", enabled: true });
    const { port } = await driver.call("get_proxy_status");
    const reply = await fetch(`http://127.0.0.1:${port}/v1/responses`, {
      method: "POST",
      headers: { "content-type": "application/json", authorization: "Bearer PROXY_MANAGED" },
      body: JSON.stringify({ model: "m", input: "hi" }),
    });
    assert.equal(reply.status, 200, await reply.text());
    assert.equal(upstream.requests.at(-1).headers.authorization, "Bearer bearer-key");
  } finally {
    await driver.quit();
    await upstream.close();
  }
});

test("a stop with restore with no proxy running warns of nothing", async () => {
  const driver = await Driver.start({ home: homeWith({}) });
  try {
    assert.equal((await driver.call("get_proxy_status")).running, false);
    assert.deepEqual(await driver.call("stop_proxy_with_restore"), { warnings: [] });
  } finally {
    await driver.quit();
  }
});

// A hand edit that leaves the taken-over file unreadable (a trailing comma, a key written twice) is the
// user's: however the takeover ends, a copy of it is kept beside the file, as without takeover, and the log
// says so; the window is told where it is up.
const unreadable = {
  claude: (text) => text.replace(/\n}\s*$/, ",\n}\n"),
  codex: (text) => `model_verbosity = "high"\n${text}`,
  grokbuild: (text) => `hand_value = "v-1"\n${text}`,
};
for (const app of Object.keys(unreadable)) {
  for (const way of ["takeover off", "Quit", "crash recovery"]) {
    test(`${app}: a taken-over file left unreadable by hand is kept aside and told at ${way}`, async () => {
      const { tool, home, port, driver } = await takenOver(app);
      let last = driver;
      try {
        await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
        const [file] = tool.takenOver;
        const path = join(home, file);
        const broken = unreadable[app](readFileSync(path, "utf8"));
        writeFileSync(path, broken);
        const told = way === "takeover off" ? driver.waitForEvent("live-file-kept-aside", (payload) => payload.appType === app && payload.path === path, 10000) : null;
        last = await ways[way](driver, { home, app, port });
        if (told) assert.equal((await told).copy.startsWith(`${path}.damaged-`), true);
        if (last && way !== "takeover off") await last.quit();
        const folder = dirname(path);
        const copies = readdirSync(folder).filter((name) => name.startsWith(`${basename(path)}.damaged-`));
        assert.deepEqual(copies.map((name) => readFileSync(join(folder, name), "utf8")), [broken]);
        // The log is written by a thread of its own, and after a takeover off the program still runs.
        const logs = join(home, ".quilvane", "logs");
        const logged = () => readdirSync(logs).map((name) => readFileSync(join(logs, name), "utf8")).join("");
        for (let tries = 0; tries < 100 && !/已保留副本/.test(logged()); tries++) await new Promise((done) => setTimeout(done, 100));
        assert.match(logged(), /已保留副本/);
      } finally {
        last?.process.kill("SIGKILL");
      }
    });
  }
}

// On a home whose file system makes no hard links (most FUSE mounts), every tool's takeover that is turned on
// is given back: by the command, by the Quit and by the start after a kill, the files holding the provider's
// own key again; also where the tool wrote its file back pointing at the proxy after the last give-back, which
// is given back from the provider laid over what the file holds (taken over again first for the command,
// which gives back only a takeover that is on). A takeover refused there is refused with the reason, and
// leaves the files as they were; the table fails where none was given back.
const endsWithoutLinks = {
  "takeover off": async (driver, { app }) => {
    await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: false });
    await driver.quit();
  },
  Quit: (driver) => driver.quit(),
  "crash recovery": async (driver, { home }) => {
    driver.process.kill("SIGKILL");
    await driver.exited;
    await (await Driver.start({ home, env: withoutExchange({ links: false }) })).quit();
  },
};
let givenBackWithoutLinks = 0;
for (const [app, { files, takenOver }] of Object.entries(tools)) {
  for (const writtenBack of [false, true]) {
    for (const [end, ends] of Object.entries(endsWithoutLinks)) {
      const after = writtenBack ? " after the tool wrote its file back over the last give-back" : "";
      test(`${app}: a takeover on a file system without hard links is given back by ${end}${after}`, async () => {
        const home = homeWith(files);
        const driver = await Driver.start({ home, env: withoutExchange({ links: false }) });
        const live = () => takenOver.map((path) => readFileSync(join(home, path), "utf8")).join("\n");
        try {
          await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
          const on = await driver.request({ command: "set_proxy_takeover_for_app", args: { appType: app, enabled: true } });
          if ("error" in on) {
            assert.match(on.kind, /no_safe_replace/, on.error);
            assert.doesNotMatch(live(), /PROXY_MANAGED|127\.0\.0\.1/);
            return;
          }
          if (writtenBack) {
            const read = Object.fromEntries(takenOver.map((file) => [file, readFileSync(join(home, file), "utf8")]));
            await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: false });
            for (const [file, text] of Object.entries(read)) writeFileSync(join(home, file), added[languageOf(file)](text));
            assert.equal(liveOf[app](home).key, "PROXY_MANAGED");
            if (end === "takeover off") await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
          }
          await ends(driver, { home, app });
          assert.doesNotMatch(live(), /PROXY_MANAGED|127\.0\.0\.1/, `given back by ${end}`);
          assert.equal(liveOf[app](home).key, "hand-key");
          if (writtenBack) assert.match(live(), /tool_added|TOOL_ADDED/, "what the tool added is gone");
          ++givenBackWithoutLinks;
        } finally {
          driver.process.kill("SIGKILL");
        }
      });
    }
  }
}
test("the takeovers on a file system without hard links were given back, not all refused", () => {
  assert.ok(givenBackWithoutLinks > 0);
});

// Installing a tool shows the script's output while it runs: over the driver as events, and on the Tools
// screen in Chromium. The only `npm` is a fake the test writes; it holds until the test has seen its first
// line, so output shown only at the end fails these tests. The release channels are a loopback server.
//
//   node --test tests/e2e/ui-tools.test.mjs
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";
import { withUi } from "./support/ui_page.mjs";

let registry;
// While set, the registries hold every answer until it is called.
let holdRegistry = null;
before(async () => {
  registry = createServer(async (request, response) => {
    if (holdRegistry) await holdRegistry.promise;
    if (request.url === "/@openai/codex") return response.writeHead(200).end(JSON.stringify({ "dist-tags": { latest: "0.2.0" } }));
    response.writeHead(404).end();
  });
  await new Promise((done) => registry.listen(0, "127.0.0.1", done));
});
after(() => registry?.close());

/** A test home whose `bin` holds the fake `npm`, the only `PATH` the driver gets. */
function toolHome() {
  const base = `http://127.0.0.1:${registry.address().port}`;
  const home = homeWith({ "release-hosts.json": JSON.stringify({ npmRegistry: base, githubApi: base, pypi: base }) });
  mkdirSync(join(home, "bin"));
  const npm = join(home, "bin/npm");
  writeFileSync(
    npm,
    [
      "#!/bin/sh",
      'echo "fetching $3"',
      `n=0; while [ ! -e '${join(home, "go-on")}' ]; do n=$((n+1)); [ $n -gt 200 ] && exit 7; /bin/sleep 0.05; done`,
      "printf 'warn \\377 odd\\n' >&2",
      "echo added 1 package",
    ].join("\n"),
  );
  chmodSync(npm, 0o755);
  return { home, env: { PATH: join(home, "bin") } };
}

/** Opens the Tools screen in a session over `home` with `env`; `run` gets the session, the page and Codex's
 * card. The home is removed after. */
async function withCodexCard(home, env, run) {
  try {
    await withUi({ home, env }, async (ui) => {
      const { page } = ui;
      await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Tools" }).click();
      const card = page.locator("li.card").filter({ has: page.locator(".provider-name", { hasText: /^Codex$/ }) });
      await run({ ui, page, card });
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

test("install sends each line of the script's output as it comes, then answers its result", async () => {
  const { home, env } = toolHome();
  const driver = await Driver.start({ home, env });
  try {
    const answer = driver.call("run_tool_lifecycle_action", { tools: ["codex"], action: "install" });
    const first = await driver.waitForEvent("tool-lifecycle-output", (payload) => payload.line === "fetching @openai/codex@latest");
    assert.deepEqual(first, { action: "install", tools: ["codex"], stream: "stdout", line: "fetching @openai/codex@latest" });
    assert.equal(existsSync(join(home, "go-on")), false);
    writeFileSync(join(home, "go-on"), "");
    assert.equal(await answer, null);
    // The two streams come through pipes of their own: each keeps its order.
    const lines = (stream) =>
      driver.events.filter((event) => event.event === "tool-lifecycle-output" && event.payload.stream === stream).map(({ payload }) => payload.line);
    assert.deepEqual(lines("stdout"), ["========== Codex ==========", "fetching @openai/codex@latest", "added 1 package"]);
    assert.deepEqual(lines("stderr"), ["warn \ufffd odd"]);

    // The action is checked before the tools; unknown tools are left out, and none left is refused.
    await assert.rejects(driver.call("run_tool_lifecycle_action", { tools: ["nope"], action: "Install" }), /Unsupported tool action: Install/);
    await assert.rejects(driver.call("run_tool_lifecycle_action", { tools: ["nope"], action: "update" }), /No supported tools selected/);
    await assert.rejects(driver.call("probe_tool_installations", { tools: ["claude-desktop"] }), /No supported tools selected/);
    const probes = await driver.call("probe_tool_installations", { tools: ["pi", "claude", "claude", "x"] });
    assert.deepEqual(probes.map((probe) => [probe.tool, probe.command]), [
      ["claude", "claude update || npm i -g @anthropic-ai/claude-code@latest"],
      ["pi", "npm i -g @earendil-works/pi-coding-agent@latest"],
    ]);
  } finally {
    await driver.quit();
    rmSync(home, { recursive: true, force: true });
  }
});

test("the Tools screen shows the script's lines while it runs, then its result", async () => {
  const { home, env } = toolHome();
  await withCodexCard(home, env, async ({ ui, page, card }) => {
    await card.getByRole("button", { name: "Install" }).click();
    const log = page.getByRole("log", { name: "Script output" });
    await log.getByText("fetching @openai/codex@latest").waitFor();
    // Still running: the result has not come, and the rest of the output is not there yet.
    await page.getByText("Running the install script…").waitFor();
    assert.equal(await log.getByText("added 1 package").count(), 0);
    writeFileSync(join(home, "go-on"), "");
    await page.getByText("Codex is installed.").waitFor();
    assert.match(await log.innerText(), /^========== Codex ==========\nfetching @openai\/codex@latest\n/);
    await log.getByText("warn \ufffd odd").waitFor();
    await log.getByText("added 1 package").waitFor();
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("an update over several installations first shows the command it runs, and runs it once confirmed", async () => {
  const { home, env } = toolHome();
  for (const [dir, version] of [["bin", "0.1.0"], [".npm-global/bin", "0.0.9"]]) {
    mkdirSync(join(home, dir), { recursive: true });
    writeFileSync(join(home, dir, "codex"), `#!/bin/sh\necho 'codex-cli ${version}'\n`);
    chmodSync(join(home, dir, "codex"), 0o755);
  }
  writeFileSync(join(home, "go-on"), "");
  await withCodexCard(home, env, async ({ ui, page, card }) => {
    await card.getByText("2 installations: the one your shell runs is listed first").waitFor();
    await card.getByRole("button", { name: "Update" }).click();
    const dialog = page.getByRole("alertdialog");
    // The npm beside the installation the shell runs updates it.
    await dialog.getByText(`There are 2 installations. The update runs: '${join(home, "bin/npm")}' i -g @openai/codex@latest`).waitFor();
    await dialog.getByRole("button", { name: "Update" }).click();
    await page.getByText("Codex is updated.").waitFor();
    assert.match(await page.getByRole("log", { name: "Script output" }).innerText(), /fetching @openai\/codex@latest/);
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("the Tools screen shows what is installed before the registries have said what is newest", async () => {
  const { home, env } = toolHome();
  writeFileSync(join(home, "bin", "codex"), "#!/bin/sh\necho 'codex-cli 0.1.0'\n");
  chmodSync(join(home, "bin", "codex"), 0o755);
  let release;
  holdRegistry = { promise: new Promise((done) => (release = done)) };
  await withCodexCard(home, env, async ({ page, card }) => {
    try {
      await card.getByText("Installed 0.1.0").waitFor();
      await card.getByText("Asking for the latest version…").waitFor();
      release();
      await card.getByText("Latest 0.2.0").waitFor();
      // A tool that is not there reads the same before and after the registries answered, in the window's words,
      // and a latest version the registry did not give says so.
      const missing = page.locator("li.card").filter({ has: page.locator(".provider-name", { hasText: /^Claude Code$/ }) });
      await missing.getByText("Not installed", { exact: true }).waitFor();
      await missing.getByText("Latest version not known: its release channel did not say").waitFor();
      assert.doesNotMatch(await page.locator("main").innerText(), /not installed or not executable|Latest —/);
      await card.getByRole("button", { name: "Update" }).waitFor();
      assert.equal(await card.getByRole("button", { name: "Update" }).isEnabled(), true);
    } finally {
      holdRegistry = null;
      release?.();
    }
  });
});

test("without a network the Tools screen says so at once, once for the list, with a way to ask again", async () => {
  // The channels are a port where nothing listens, as they are for a machine with no way out.
  await withUi(async (ui) => {
    const { page } = ui;
    const asked = Date.now();
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Tools" }).click();
    const note = page.getByRole("status").filter({ hasText: "The latest versions could not be asked" });
    await note.getByText(/The server could not be reached: this computer found no way to it/).waitFor({ timeout: 10000 });
    const waited = Date.now() - asked;
    assert.ok(waited < 3000, `told after ${waited} ms`);
    assert.equal(await page.getByText("Asking for the latest version…").count(), 0);
    const cards = page.locator("li.card");
    assert.ok((await cards.count()) >= 8);
    assert.equal(await cards.filter({ hasText: "Latest version not known: its release channel could not be reached" }).count(), await cards.count());
    assert.equal(await note.count(), 1, "one note for the list, not one a tool");
    await note.getByRole("button", { name: "Try again" }).click();
    await note.getByText(/The server could not be reached/).waitFor();
    assert.deepEqual(ui.pageErrors, []);
  });
});

// The real window under Xvfb: the embedded front end is drawn where the window was left, a page of another
// origin is refused, and a second launch hands over to the first. The front end's own use of commands and
// events in this window is in ui-window.test.mjs.
//
//   node --test tests/e2e/window.test.mjs
//
// QUILVANE_BUILD names the build folder (build/dev by default). The screenshot of the window goes to
// QUILVANE_E2E_ARTIFACTS when set, else into the test's home.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const program = join(resolve(root, process.env.QUILVANE_BUILD ?? "build/dev"), "quilvane");

let xvfb;
let display;

before(async () => {
  assert.ok(existsSync(program), `build ${program} first`);
  // -displayfd picks a free display and writes its number.
  xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  display = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    xvfb.on("exit", (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
});

after(() => xvfb?.kill());

const homes = [];
after(() => homes.forEach((home) => rmSync(home, { recursive: true, force: true })));

function newHome() {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  homes.push(home);
  return home;
}

function launch(home, { args = [], env = {} } = {}) {
  const childEnv = { ...process.env, QUILVANE_TEST_HOME: home, HOME: home, DISPLAY: display, NO_AT_BRIDGE: "1", ...env };
  // For a build with the leak checker.
  const leaks = [process.env.LSAN_OPTIONS, `suppressions=${join(root, "tests/e2e/webkit-leaks.supp")}`];
  childEnv.LSAN_OPTIONS = leaks.filter(Boolean).join(":");
  // No session bus: no tray host, and nothing of the user's desktop is touched.
  delete childEnv.DBUS_SESSION_BUS_ADDRESS;
  delete childEnv.WAYLAND_DISPLAY;
  const child = spawn(program, args, { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  child.output = "";
  child.stdout.on("data", (chunk) => (child.output += chunk));
  child.stderr.on("data", (chunk) => (child.output += chunk));
  child.ended = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return child;
}

function logOf(home) {
  const file = join(home, ".quilvane/logs/quilvane.log");
  return existsSync(file) ? readFileSync(file, "utf8") : "";
}

async function waitFor(what, condition, child, timeout = 30000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    const value = await condition();
    if (value) return value;
    if (child && child.exitCode !== null) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`gave up waiting for ${what}${child ? `; the program said:\n${child.output}` : ""}`);
}

async function quit(child) {
  child.kill("SIGTERM");
  return child.ended;
}

test("the embedded front end is shown and drawn, in the window as it was left", async () => {
  const home = newHome();
  const stateFile = join(home, ".config/com.quilvane.desktop/window-state.json");
  mkdirSync(dirname(stateFile), { recursive: true });
  writeFileSync(stateFile, JSON.stringify({ main: { width: 1000, height: 700, x: 20, y: 30, maximized: false } }));
  const app = launch(home);
  try {
    await waitFor("the page to be shown", () => logOf(home).includes("主页面加载完成，主窗口已显示"), app);
    // The page is really drawn: the screen shows more than the background's few colours.
    const folder = process.env.QUILVANE_E2E_ARTIFACTS ?? home;
    mkdirSync(folder, { recursive: true });
    const shot = join(folder, "window.png");
    await waitFor(
      "the page to be drawn",
      () => {
        const taken = spawnSync("import", ["-display", display, "-window", "root", shot]);
        assert.equal(taken.status, 0, String(taken.stderr));
        const colours = spawnSync("convert", [shot, "-format", "%k", "info:"], { encoding: "utf8" });
        return Number(colours.stdout) > 16;
      },
      app,
    );
  } finally {
    assert.deepEqual(await quit(app), { code: 0, signal: null });
  }
  // Restored at creation, and saved again on the way out.
  const state = JSON.parse(readFileSync(stateFile, "utf8"));
  assert.deepEqual(state.main, { width: 1000, height: 700, x: 20, y: 30, maximized: false });

});

test("a page of another origin cannot call a command, a shell service or send an event", async () => {
  const home = newHome();
  const reports = [];
  const server = createServer((request, response) => {
    if (request.method === "POST") {
      let body = "";
      request.on("data", (chunk) => (body += chunk));
      request.on("end", () => {
        reports.push(JSON.parse(body));
        response.end();
      });
      return;
    }
    response.setHeader("Content-Type", "text/html");
    response.end(`<!doctype html><title>elsewhere</title><script>
      const tryCall = async (command, args) => {
        try { return { command, answered: await window.quilvane.invoke(command, args) }; }
        catch (error) { return { command, refused: String(error) }; }
      };
      (async () => {
        const raw = await window.webkit.messageHandlers.quilvane
          .postMessage(JSON.stringify({ command: "is_lightweight_mode", args: {} }))
          .then((reply) => ({ reply }), (error) => ({ error: String(error) }));
        const results = [
          await tryCall("is_lightweight_mode", {}),
          await tryCall("log.write", { level: "info", message: "written from elsewhere" }),
          await tryCall("event.emit", { event: "round-trip", payload: {} }),
        ];
        await fetch("/report", { method: "POST", body: JSON.stringify({ raw, results }) });
      })();
    </script>`);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const page = `http://127.0.0.1:${server.address().port}/elsewhere.html`;
  const app = launch(home, { env: { QUILVANE_TEST_START_URL: page } });
  try {
    const [report] = await waitFor("the page's report", () => reports.length && reports, app);
    assert.match(report.raw.reply, /^0.*only for the application's own pages/);
    for (const result of report.results) {
      assert.equal(result.answered, undefined, `${result.command} was answered`);
      assert.match(result.refused, /only for the application's own pages/);
    }
    // The log is written by a thread of its own: once it holds the refusal of each call the page made, a line the
    // write from elsewhere made would be there before the last of them.
    const refusals = () => logOf(home).match(/\[IPC\] refused a call from http:\/\/127\.0\.0\.1/g)?.length ?? 0;
    await waitFor("each call's refusal in the log", () => refusals() >= 1 + report.results.length, app);
    assert.doesNotMatch(logOf(home), /written from elsewhere/);
  } finally {
    server.close();
    await quit(app);
  }
});

test("a start without a display it can open says which fault it is", async () => {
  const absent = `:${Number(display.slice(1)) + 4000}`;
  assert.ok(!existsSync(`/tmp/.X11-unix/X${absent.slice(1)}`));
  for (const [named, said] of [
    [absent, new RegExp(`cannot open the display ${absent}: no display of that name answers`)],
    ["", /needs a graphical display, and there is none/],
  ]) {
    const child = launch(newHome(), { env: { DISPLAY: named } });
    assert.deepEqual(await child.ended, { code: 1, signal: null }, child.output);
    assert.match(child.output, said);
  }
});

test("a home it cannot make its folder in is told in a dialog, and the cause named is the path in the way", async () => {
  // A file where the home's folder should be: no folder can be made under it, even for root.
  const home = join(newHome(), "a-file");
  writeFileSync(home, "");
  const child = launch(home);
  try {
    const windows = () => spawnSync("xwininfo", ["-root", "-tree", "-display", display], { encoding: "utf8" }).stdout;
    await waitFor("the dialog", () => windows().includes('"Configuration Folder Not Writable"'), child);
    assert.match(child.output, new RegExp(`cannot be written: .*${home}: Not a directory`));
    assert.doesNotMatch(child.output, /File exists/);
  } finally {
    child.kill("SIGKILL");
    await child.ended;
  }
});

test("a second launch hands its arguments to the first and ends", async () => {
  const home = newHome();
  const first = launch(home);
  const stateFile = join(home, ".config/com.quilvane.desktop/window-state.json");
  try {
    await waitFor("the first window", () => logOf(home).includes("主页面加载完成，主窗口已显示"), first);
    const second = launch(home, { args: ["quilvane://v1/import?resource=provider"] });
    assert.deepEqual(await second.ended, { code: 0, signal: null });
    await waitFor(
      "the handover",
      () => logOf(home).includes("[SingleInstance] a second launch handed over 1 argument(s)"),
      first,
    );
    assert.equal(first.exitCode, null, "the first instance keeps running");
    assert.equal(logOf(home).match(/=== Quilvane v[\d.]+ started ===/g).length, 1, "the second ran no set-up");
  } finally {
    assert.deepEqual(await quit(first), { code: 0, signal: null });
  }
  // A fresh window is never narrower than its minimum, though it asks for 800.
  assert.deepEqual(JSON.parse(readFileSync(stateFile, "utf8")).main.width, 900);
});

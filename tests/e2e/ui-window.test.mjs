// The front end in the real WebKitGTK window under Xvfb, served from the program's own scheme under its
// content-security policy, driven through WebKit's WebDriver.
//
//   node --test tests/e2e/ui-window.test.mjs
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";

import { missingCommands } from "./support/ui_page.mjs";
import { ELEMENT, inWindow, program, startXvfb, waitInWindow } from "./support/webkit_window.mjs";

let xvfb;
before(async () => {
  assert.ok(existsSync(program), `build ${program} first`);
  xvfb = await startXvfb();
});
after(() => xvfb?.stop());

const withWindow = (run) =>
  inWindow(xvfb.display, async (window, home) => {
    assert.equal(await window.run("() => location.href"), "quilvane://localhost/index.html");
    await run(window, home);
  });

const field = (label) => `//label[text()='${label}']/following-sibling::*[1]/descendant-or-self::input`;

test("in the window, a refused outbound proxy keeps what was typed and shows the core's reason", async () => {
  await withWindow(async (window) => {
    await window.click("//nav//button[.//span[text()='Proxy']]");
    await window.type(field("Proxy address"), "ftp://10.0.0.1:2121");
    await window.click("//section[header/h2[text()='Outbound proxy']]//button[text()='Save']");
    await window.find(`//*[@role='alert'][contains(., "Invalid proxy scheme 'ftp' in URL")]`);
    assert.equal(await window.run("(xpath) => document.evaluate(xpath, document, null, 9, null).singleNodeValue.value", field("Proxy address")), "ftp://10.0.0.1:2121");
  });
});

test("in the window, the settings editor is loaded when first shown and marks a JSON mistake", async () => {
  await withWindow(async (window) => {
    await window.click("//button[text()='Add provider']");
    // The address is drawn once the core has read the settings, which moves More options down.
    await window.find(field("Address (base URL)"));
    await window.click("//button[contains(., 'More options')]");
    await window.click("//button[text()='Edit raw settings']");
    const editor = await window.find("//div[contains(@class, 'cm-content')]");
    await window.run("(element) => element.focus()", { [ELEMENT]: editor });
    await window.command("POST", "/actions", { actions: [{ type: "key", id: "keys", actions: [..."oops"].flatMap((key) => [{ type: "keyDown", value: key }, { type: "keyUp", value: key }]) }] });
    await window.find("//*[contains(@class, 'cm-lint-marker-error')]");
  });
});

const providerCommands = ["get_providers", "add_provider", "switch_provider", "get_current_provider"];
const missing = missingCommands(...providerCommands);

test("in the window, two providers are added and switched, and Claude's settings file follows", { skip: missing.length ? `the core has no ${missing.join(", ")} yet` : false }, async () => {
  await withWindow(async (window, home) => {
    const settingsFile = join(home, ".claude/settings.json");
    const baseUrl = () => (existsSync(settingsFile) ? JSON.parse(readFileSync(settingsFile, "utf8")).env?.ANTHROPIC_BASE_URL : undefined);
    for (const [name, url] of [["Relay A", "http://127.0.0.1:9/a"], ["Relay B", "http://127.0.0.1:9/b"]]) {
      await window.click("//button[text()='Add provider']");
      await window.type(field("Name"), name);
      await window.type(field("Address (base URL)"), url);
      await window.type(field("API key"), `sk-${name.slice(-1)}`);
      await window.click("//form//button[@type='submit']");
      await window.find(`//li[.//span[text()='${name}']]`);
      // The next Add provider is pressed once this form is closed, which its save does after the card is drawn.
      await window.gone("//form");
    }
    await window.click("//button[@aria-label='Switch to Relay B']");
    await window.find("//li[@aria-current='true'][.//span[text()='Relay B']]");
    await waitInWindow("the switch to reach the file", () => baseUrl() === "http://127.0.0.1:9/b");
    await window.click("//button[@aria-label='Switch to Relay A']");
    await window.find("//li[@aria-current='true'][.//span[text()='Relay A']]");
    await waitInWindow("the second switch to reach the file", () => baseUrl() === "http://127.0.0.1:9/a");
  });
});

test("in the window, a tool's session is listed and opened with its tool call marked", async () => {
  await withWindow(async (window, home) => {
    const log = join(home, ".claude/projects/-work-shop/s1.jsonl");
    mkdirSync(dirname(log), { recursive: true });
    const lines = [
      { type: "user", sessionId: "s1", cwd: "/work/shop", timestamp: "2026-01-02T10:00:00Z", message: { role: "user", content: "tidy the imports" } },
      { type: "assistant", sessionId: "s1", timestamp: "2026-01-02T10:00:01Z", message: { role: "assistant", content: [{ type: "tool_use", name: "Edit", input: {} }] } },
    ];
    writeFileSync(log, lines.map((line) => JSON.stringify(line)).join("\n") + "\n");
    await window.click("//nav//button[.//span[text()='Sessions']]");
    await window.click("//button[text()='tidy the imports']");
    await window.find("//li[contains(@class, 'tool-call')][contains(., 'Calls the tool Edit')]//span[text()='Tool call']");
    await window.find("//code[text()='claude --resume s1']");
  });
});

test("in the window, the Skills screen lists the built-in repositories and the store", async () => {
  await withWindow(async (window) => {
    await window.click("//nav//button[.//span[text()='Skills']]");
    await window.find("//h1[text()='Skills']");
    await window.find("//label[contains(., 'anthropics/skills@main')]");
    await window.find("//option[text()=\"Quilvane's own folder\"]");
    const shot = await window.command("GET", "/screenshot");
    const folder = process.env.QUILVANE_E2E_ARTIFACTS ?? join(tmpdir(), "quilvane-ui-shots");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "skills-window.png"), Buffer.from(shot, "base64"));
  });
});

test("in a window on a desktop without a tray, the tray's switches are drawn as off beside the reason", async () => {
  await withWindow(async (window) => {
    await window.click("//nav//button[.//span[text()='Settings']]");
    await window.find("//p[contains(., 'This desktop shows no tray')]");
    const drawn = await window.run(`() => ["Show in the tray", "Closing the window keeps Quilvane in the tray"].map((name) => {
      const label = [...document.querySelectorAll("label")].find((item) => item.textContent === name);
      const control = document.getElementById(label.htmlFor);
      return { disabled: control.disabled, faded: Number(getComputedStyle(control).opacity) < 1 };
    })`);
    assert.deepEqual(drawn, [{ disabled: true, faded: true }, { disabled: true, faded: true }]);
  });
});

test("--version says the version and --bogus is refused with the usage, neither opening a window", async () => {
  const { spawnSync } = await import("node:child_process");
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  try {
    // No display: a window asked for would fail, not hang.
    const env = { ...process.env, HOME: home, QUILVANE_TEST_HOME: home, DISPLAY: "" };
    const version = spawnSync(program, ["--version"], { env, encoding: "utf8", timeout: 20000 });
    assert.equal(version.status, 0, version.stderr);
    assert.match(version.stdout, /^quilvane \d+\.\d+\.\d+\n$/);
    const bogus = spawnSync(program, ["--bogus"], { env, encoding: "utf8", timeout: 20000 });
    assert.equal(bogus.status, 2);
    assert.match(bogus.stderr, /unknown option --bogus[\s\S]*usage: quilvane/);
    assert.equal(existsSync(join(home, ".quilvane")), false, "nothing was started");
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("in the window, the page's first calls wait out the start dialog's Retry and are answered by the set-up core", async () => {
  const { execFileSync, spawnSync } = await import("node:child_process");
  const { WebKitWindow } = await import("./support/webkit_window.mjs");
  const pressKey = join(mkdtempSync(join(tmpdir(), "quilvane-press-key-")), "press-key");
  execFileSync("cc", ["-O2", "-o", pressKey, join(import.meta.dirname, "support/press-key.c"), "-lX11", "-lXtst"]);
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  // An empty database file: the start asks whether to keep it aside (Retry) or to end (Exit).
  mkdirSync(join(home, ".quilvane"), { recursive: true });
  writeFileSync(join(home, ".quilvane", "quilvane.db"), "");
  const title = "Database File Unusable";
  const starting = WebKitWindow.start({ home, display: xvfb.display });
  let window;
  try {
    // A window closing while the tree is read makes xwininfo fail: that read only says "not yet".
    const shown = () => (spawnSync("xwininfo", ["-root", "-tree"], { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8" }).stdout ?? "").includes(`"${title}"`);
    await waitInWindow("the start dialog", shown);
    // The page loads beneath the dialog and asks for its first screen while the core waits for the answer.
    await new Promise((done) => setTimeout(done, 3000));
    execFileSync(pressKey, [title, "Return"], { env: { ...process.env, DISPLAY: xvfb.display } });
    window = await starting;
    await window.find("//h1[text()='Providers']");
    await window.find("//section[header/h2[text()='Claude Code providers']]//ul[@class='cards']/li");
    const text = await window.run("() => document.body.innerText");
    assert.doesNotMatch(text, /state not managed|must be registered/);
    assert.equal(await window.run("() => document.querySelectorAll('[role=alert]').length"), 0, text);
  } finally {
    await (window ?? (await starting.catch(() => undefined)))?.close();
    rmSync(home, { recursive: true, force: true });
  }
});

// The real window's tray, shown by a stand-in tray host on a session bus of the test's own: after a usage
// query the section's title carries the badge, as the host reads the menu.
//
//   QUILVANE_BUILD=build/asan node --test tests/e2e/tray-window.test.mjs
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";

import { homeWith } from "./support/driver.mjs";
import { WebKitWindow, program, startXvfb } from "./support/webkit_window.mjs";

const host = join(dirname(program), "quilvane-test-tray-host");
const children = [];
let xvfb;
let vendor;
let origin;

before(async () => {
  xvfb = await startXvfb();
  vendor = createServer((request, response) => {
    const ok = request.url === "/api/oauth/usage" && request.headers.authorization === "Bearer claude-token";
    response.writeHead(ok ? 200 : 401, { "content-type": "application/json" });
    response.end(JSON.stringify(ok ? { five_hour: { utilization: 12.4 }, seven_day: { utilization: 40.5 } } : {}));
  });
  await new Promise((done) => vendor.listen(0, "127.0.0.1", done));
  origin = `http://127.0.0.1:${vendor.address().port}`;
});
after(() => {
  children.forEach((child) => child.kill());
  vendor?.close();
  xvfb?.stop();
});

/** A program whose lines are read as they come. */
function start(command, args, env) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "inherit"] });
  children.push(child);
  child.lines = [];
  child.waiters = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    child.lines.push(line);
    child.waiters = child.waiters.filter((waiter) => !waiter(line));
  });
  // The first line from the `from`th on that passes `test`: a line before it answered something asked before.
  child.next = (test, what, from = 0) =>
    new Promise((done, failed) => {
      const seen = child.lines.slice(from).find(test);
      if (seen) return done(seen);
      const timer = setTimeout(() => failed(new Error(`no ${what} from ${command}`)), 20000);
      child.waiters.push((line) => {
        if (!test(line)) return false;
        clearTimeout(timer);
        done(line);
        return true;
      });
    });
  return child;
}

test("the tray's section title carries the usage badge after a query", { skip: existsSync(host) ? false : "the tray host is not built" }, async () => {
  const bus = start("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {});
  const address = await bus.next((line) => line.startsWith("unix:"), "bus address");
  const tray = start(host, [], { DBUS_SESSION_BUS_ADDRESS: address });
  await tray.next((line) => line === "ready", "ready");

  const home = homeWith({
    "quota-hosts.json": JSON.stringify({ anthropicApi: origin }),
    ".claude/.credentials.json": JSON.stringify({ claudeAiOauth: { accessToken: "claude-token", expiresAt: Date.now() + 3600_000 } }),
  });
  const window = await WebKitWindow.start({ home, display: xvfb.display, env: { DBUS_SESSION_BUS_ADDRESS: address } });
  try {
    await tray.next((line) => line === "registered", "the program's tray item");
    const invoke = (command, args) => window.run("(command, args) => window.quilvane.invoke(command, args)", command, args);
    await invoke("add_provider", {
      app: "claude",
      provider: {
        id: "sub",
        name: "Subscription",
        settingsConfig: { env: {} },
        meta: { usage_script: { enabled: true, language: "javascript", code: "", templateType: "official_subscription" } },
      },
    });
    await invoke("switch_provider", { app: "claude", id: "sub" });
    const usage = await invoke("queryProviderUsage", { providerId: "sub", app: "claude" });
    assert.equal(usage.success, true);

    let labels = [];
    for (let i = 0; i < 100 && !labels.some((label) => label.includes("h12%")); i++) {
      const before = tray.lines.length;
      tray.stdin.write("dump\n");
      labels = JSON.parse(await tray.next((line) => line.startsWith("["), "menu", before));
      await new Promise((done) => setTimeout(done, 100));
    }
    assert.ok(labels.includes("Claude · Subscription · 🟢 h12% w41%"), `the host shows ${JSON.stringify(labels)}`);
  } finally {
    await window.close();
  }
});

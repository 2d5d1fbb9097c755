// The Usage screen on a disk that fills up, in Chromium against the real driver: the proxy's requests are
// answered, their usage waits in memory while the screen says it is not being recorded, and every row is
// written once there is room again. The disk is a small tmpfs of the test's own, which needs the right to
// mount one; without it the test is skipped.
//
//   node --test tests/e2e/ui-usage.test.mjs
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, mkdirSync, mkdtempSync, openSync, rmSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { FakeProvider } from "./support/fake-provider.mjs";
import { UiSession, artifactsFolder } from "./support/ui_page.mjs";

const KEY = "sk-e2e-full-disk";
const disk = mkdtempSync(join(tmpdir(), "quilvane-e2e-disk-"));
let cannotMount = false;
try {
  execFileSync("mount", ["-t", "tmpfs", "-o", "size=6m", "tmpfs", disk], { stdio: "ignore" });
} catch {
  cannotMount = "a tmpfs of its own cannot be mounted here";
  rmSync(disk, { recursive: true, force: true });
}

/** Writes into `path` until the disk has no byte left. */
function fill(path) {
  const fd = openSync(path, "w");
  for (const size of [64 * 1024, 512, 1]) {
    try {
      for (;;) writeSync(fd, Buffer.alloc(size));
    } catch (error) {
      assert.equal(error.code, "ENOSPC");
    }
  }
  closeSync(fd);
}

test("a full disk holds the usage of answered requests, says so, and writes it all when there is room", { skip: cannotMount }, async () => {
  const home = join(disk, "home");
  mkdirSync(home);
  const provider = await FakeProvider.start({ key: KEY });
  const ui = await UiSession.start({ home });
  try {
    const { page, driver } = ui;
    const added = { id: "fake", name: "Fake", settingsConfig: { env: { ANTHROPIC_BASE_URL: provider.url, ANTHROPIC_AUTH_TOKEN: KEY } } };
    assert.equal(await driver.call("add_provider", { app: "claude", provider: added }), true);
    await driver.call("switch_provider", { app: "claude", id: "fake" });
    const config = await driver.call("get_proxy_config");
    await driver.call("update_proxy_config", { config: { ...config, listen_port: 0 } });
    await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
    const { port } = await driver.call("get_proxy_status");
    const ask = () =>
      fetch(`http://127.0.0.1:${port}/v1/messages`, {
        method: "POST",
        headers: { "content-type": "application/json", "x-api-key": "PROXY_MANAGED" },
        body: JSON.stringify({ model: "claude-sonnet-4-5", max_tokens: 16, messages: [{ role: "user", content: "hi" }] }),
      }).then((response) => response.status);
    const rows = async () => (await driver.call("get_request_logs", { filters: {}, page: 0, pageSize: 100 })).total;
    const status = () => driver.call("get_usage_recording_status");

    assert.equal(await ask(), 200);
    assert.equal(await rows(), 1);
    assert.deepEqual(await status(), { recording: true, heldRows: 0, lostRows: 0 });

    fill(join(disk, "filler"));
    let answered = 1;
    while ((await status()).recording) {
      assert.ok(answered < 50, "rows kept going in on a full disk");
      assert.equal(await ask(), 200);
      answered++;
    }
    for (let i = 0; i < 3; i++, answered++) assert.equal(await ask(), 200);
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Usage" }).click();
    const alert = page.getByRole("alert").filter({ hasText: "Usage is not being recorded" });
    await alert.waitFor();
    assert.match(await alert.textContent(), /requests wait in memory/);
    await page.screenshot({ path: join(artifactsFolder(), "usage-not-recording.png") });

    // Room again: every answered request is in, and the notice goes.
    rmSync(join(disk, "filler"));
    await alert.waitFor({ state: "detached" });
    assert.deepEqual(await status(), { recording: true, heldRows: 0, lostRows: 0 });
    assert.equal(await rows(), answered);
    assert.deepEqual(ui.pageErrors, []);
  } finally {
    await ui.close();
    await provider.close();
    execFileSync("umount", [disk]);
    rmSync(disk, { recursive: true, force: true });
  }
});

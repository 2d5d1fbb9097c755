// The program updating itself through its commands: a release signed with a key made here by `minisign`,
// served from a loopback server, is checked, downloaded and put in place of the running executable, which
// is a copy of the driver; a package that does not match its signature is refused and changes nothing.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";

import { Driver, driverPath } from "./support/driver.mjs";

/** A key pair without a password, and signatures made with it. */
function makeSigner(folder) {
  const pub = join(folder, "release.pub");
  const sec = join(folder, "release.key");
  execFileSync("minisign", ["-G", "-W", "-p", pub, "-s", sec], { stdio: "ignore" });
  return {
    publicKey: readFileSync(pub).toString("base64"),
    /** Signed as release `version`, which the signature's trusted comment names. */
    sign(bytes, version) {
      const file = join(folder, "package");
      writeFileSync(file, bytes);
      execFileSync("minisign", ["-S", "-s", sec, "-m", file, "-t", `version:${version}`], { stdio: "ignore" });
      return readFileSync(`${file}.minisig`, "utf8");
    },
  };
}

/** Serves `release.manifest` as latest.json and `release.package` in chunks, with its length. */
async function releaseServer() {
  const release = { manifest: {}, package: Buffer.alloc(0) };
  const server = createServer((request, response) => {
    if (request.url === "/latest.json") {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify(release.manifest));
    } else if (request.url === "/quilvane") {
      response.writeHead(200, { "content-type": "application/octet-stream", "content-length": release.package.length });
      const half = Math.floor(release.package.length / 2);
      response.write(release.package.subarray(0, half));
      setTimeout(() => response.end(release.package.subarray(half)), 20);
    } else {
      response.writeHead(404).end();
    }
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { release, base, close: () => server.close() };
}

/**
 * A home whose updater asks the server and trusts a key made for it, a Claude Code configured by hand, and a
 * copy of the driver to be replaced.
 */
function setUp(server) {
  const home = mkdtempSync(join(tmpdir(), "quilvane-update-"));
  const signer = makeSigner(home);
  const endpoints = [`${server.base}/missing.json`, `${server.base}/latest.json`];
  writeFileSync(join(home, "updater.json"), JSON.stringify({ endpoints, publicKey: signer.publicKey }));
  mkdirSync(join(home, ".claude"));
  writeFileSync(join(home, ".claude/settings.json"), JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: "https://hand.example" } }));
  const executable = join(home, "bin", "quilvane-driver");
  mkdirSync(dirname(executable));
  copyFileSync(driverPath(), executable);
  chmodSync(executable, 0o755);
  return { home, signer, executable, claude: () => readFileSync(join(home, ".claude/settings.json"), "utf8") };
}

async function takeOverClaude(driver) {
  await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
  await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
}

const manifest = (version, base, signature) => ({
  version,
  notes: "",
  platforms: { "linux-x86_64": { url: `${base}/quilvane`, signature: Buffer.from(signature).toString("base64") } },
});

test("a signed release is checked, downloaded with progress and installed after the exit's steps", async () => {
  const server = await releaseServer();
  const { home, signer, executable, claude } = setUp(server);
  const newProgram = Buffer.from(`#!/bin/sh\necho "quilvane 99.0.0"\n${"#".repeat(200000)}\n`);
  server.release.package = newProgram;
  server.release.manifest = manifest("99.0.0", server.base, signer.sign(newProgram, "99.0.0"));
  const driver = await Driver.start({ home, executable });
  try {
    await takeOverClaude(driver);
    assert.match(claude(), /PROXY_MANAGED/);
    assert.equal(await driver.call("check_app_update_available"), "99.0.0");

    const from = driver.lines.length;
    assert.equal(await driver.call("install_update_and_restart"), true);
    assert.deepEqual(await driver.exited, { code: 0, signal: null });

    // The download's progress, then the tray and the lock go, the answer comes, and the shell restarts.
    const steps = driver.lines.slice(from).map((line) =>
      line.event === "update-download-progress" ? "progress" : (line.shell ?? `answer ${JSON.stringify(line.ok)}`));
    assert.deepEqual([...new Set(steps)], ["progress", "tray_removed", "single_instance_released", "answer true", "restart"]);
    assert.ok(steps.lastIndexOf("progress") < steps.indexOf("tray_removed"));
    const progress = driver.events.filter((event) => event.event === "update-download-progress").map((event) => event.payload);
    assert.ok(progress.length >= 2, JSON.stringify(progress));
    assert.ok(progress.every((step, i) => step.total === newProgram.length && (i === 0 || step.downloaded > progress[i - 1].downloaded)));
    assert.equal(progress.at(-1).downloaded, newProgram.length);

    // The tools were given back before the old program went; the new one is in its place and runs.
    assert.doesNotMatch(claude(), /PROXY_MANAGED/);
    assert.equal(JSON.parse(claude()).env.ANTHROPIC_AUTH_TOKEN, "hand-key");
    assert.deepEqual(readFileSync(executable), newProgram);
    assert.equal(statSync(executable).mode & 0o111, 0o111);
    assert.equal(execFileSync(executable, { encoding: "utf8" }), "quilvane 99.0.0\n");
  } finally {
    driver.process.kill("SIGKILL");
    server.close();
    rmSync(home, { recursive: true, force: true });
  }
});

test("with no newer release nothing happens, and a package that fails its signature is refused", async () => {
  const server = await releaseServer();
  const { home, signer, executable, claude } = setUp(server);
  const signed = Buffer.from("#!/bin/sh\necho signed\n");
  server.release.manifest = manifest("3.20.3", server.base, signer.sign(signed, "3.20.3"));
  const before = readFileSync(executable);
  const driver = await Driver.start({ home, executable });
  try {
    await takeOverClaude(driver);
    assert.equal(await driver.call("check_app_update_available"), null);
    assert.equal(await driver.call("install_update_and_restart"), false);

    // One byte changed after signing.
    server.release.manifest = manifest("99.0.0", server.base, signer.sign(signed, "99.0.0"));
    server.release.package = Buffer.from("#!/bin/sh\necho Signed\n");
    await assert.rejects(driver.call("install_update_and_restart"), /^Error: 下载更新失败: the package's signature is not valid/);

    // A signature by another key is refused as well.
    const stranger = makeSigner(mkdtempSync(join(home, "stranger-")));
    server.release.package = signed;
    server.release.manifest = manifest("99.0.0", server.base, stranger.sign(signed, "99.0.0"));
    await assert.rejects(driver.call("install_update_and_restart"), /^Error: 下载更新失败: /);
    const refused = await driver.request({ command: "install_update_and_restart", args: {} });
    assert.deepEqual([refused.kind, refused.params], ["update_download_failed", { version: "99.0.0" }]);

    // The running release's own signed package, offered as a newer one: the unsigned manifest cannot make
    // an old release new.
    server.release.manifest = manifest("99.0.0", server.base, signer.sign(signed, "3.20.3"));
    await assert.rejects(driver.call("install_update_and_restart"), /^Error: 下载更新失败: the package is release 3\.20\.3, not the 99\.0\.0/);

    // The program runs on as it was: its file, the proxy, the takeover and the tray.
    assert.deepEqual(readFileSync(executable), before);
    assert.equal(await driver.call("is_proxy_running"), true);
    assert.match(claude(), /PROXY_MANAGED/);
    assert.ok(!driver.shellLines.some((line) => ["tray_removed", "single_instance_released"].includes(line.shell)));
    assert.ok(driver.events.some((event) => event.event === "update-download-progress"));
  } finally {
    await driver.quit();
    server.close();
    rmSync(home, { recursive: true, force: true });
  }
});

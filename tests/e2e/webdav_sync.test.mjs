// A snapshot moved from one home to another through Apache's WebDAV, with Basic authentication.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, readFileSync, renameSync, statSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { networkInterfaces } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import JSZip from "jszip";

import { Driver, homeWith } from "./support/driver.mjs";
import { startWebDav } from "./support/webdav-server.mjs";

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const claude = (key) => ({ env: { ANTHROPIC_AUTH_TOKEN: key, ANTHROPIC_BASE_URL: `https://${key}.example` } });
const folder = "backups/sync/v2/db-v6/home";

function settingsFor(server, extra = {}) {
  return { enabled: true, autoSync: false, baseUrl: server.url, username: server.user, password: server.password, remoteRoot: "/backups//sync/", profile: "home", ...extra };
}

/** Runs one statement on a home's database with SQLite's own shell; a SELECT gives its rows. */
function sql(home, statement) {
  const out = execFileSync("sqlite3", ["-json", "-cmd", ".timeout 5000", join(home, ".quilvane/quilvane.db"), statement], { encoding: "utf8" });
  return out.trim() ? JSON.parse(out) : [];
}

/** Replaces one remote artifact and writes a manifest that matches it, so only the content is at fault. */
function replaceArtifact(server, name, bytes) {
  const dir = join(server.root, folder);
  writeFileSync(join(dir, name), bytes);
  const manifest = JSON.parse(readFileSync(join(dir, "manifest.json"), "utf8"));
  manifest.artifacts[name] = { sha256: sha256(bytes), size: bytes.length };
  writeFileSync(join(dir, "manifest.json"), JSON.stringify(manifest, null, 2));
}

test("an upload makes the folders level by level, and a second home takes the snapshot whole", async () => {
  const server = await startWebDav();
  const a = await Driver.start();
  let b;
  try {
    await assert.rejects(a.call("webdav_sync_upload"), /未配置 WebDAV 同步.*WebDAV sync is not configured/);
    const wrong = settingsFor(server, { password: "wrong" });
    await assert.rejects(a.call("webdav_test_connection", { settings: wrong }), /401 Unauthorized.*username\/password/);
    assert.deepEqual(await a.call("webdav_sync_save_settings", { settings: settingsFor(server) }), { success: true });
    assert.ok(!readFileSync(join(a.home, ".quilvane/settings.json"), "utf8").includes(server.password), "the password is kept with the other secrets");
    // The stored password stays when the form sends an empty one.
    assert.deepEqual(await a.call("webdav_test_connection", { settings: settingsFor(server, { password: "" }) }), { success: true, message: "WebDAV connection ok" });
    const mkcols = (await server.requests()).filter((line) => line.startsWith("MKCOL"));
    assert.deepEqual(mkcols.map((line) => line.split(" ")[1]), ["/backups/", "/backups/sync/", "/backups/sync/v2/", "/backups/sync/v2/db-v6/", "/backups/sync/v2/db-v6/home/"]);
    assert.ok(mkcols.every((line) => line.endsWith(" alice")), "every request carried the credentials");

    await a.call("add_provider", { app: "claude", provider: { id: "shared", name: "Shared", settingsConfig: claude("shared-key") } });
    await a.call("switch_provider", { app: "claude", id: "shared" });
    sql(a.home, "INSERT INTO prompts (id, app_type, name, content) VALUES ('p1', 'claude', 'Review', 'Be thorough')");
    mkdirSync(join(a.home, ".quilvane/skills/tidy"), { recursive: true });
    writeFileSync(join(a.home, ".quilvane/skills/tidy/SKILL.md"), "# Tidy");
    writeFileSync(join(a.home, ".quilvane/skills/tidy/run.sh"), "#!/bin/sh\n");
    chmodSync(join(a.home, ".quilvane/skills/tidy/run.sh"), 0o755);

    assert.deepEqual(await a.call("webdav_sync_upload"), { status: "uploaded" });
    const puts = (await server.requests()).filter((line) => line.startsWith("PUT")).map((line) => line.split(" ")[1].split("/").pop());
    assert.deepEqual(puts, ["db.sql", "skills.zip", "manifest.json"]);
    const manifest = JSON.parse(readFileSync(join(server.root, folder, "manifest.json"), "utf8"));
    assert.deepEqual([manifest.format, manifest.version, manifest.dbCompatVersion], ["quilvane-webdav-sync", 2, 6]);
    assert.deepEqual(Object.keys(manifest.artifacts), ["db.sql", "skills.zip"]);
    const status = (await a.call("get_settings")).webdavSync.status;
    assert.equal(status.lastLocalManifestHash, sha256(readFileSync(join(server.root, folder, "manifest.json"))));
    assert.ok(status.lastRemoteEtag);

    b = await Driver.start({ home: homeWith({}) });
    await b.call("webdav_sync_save_settings", { settings: settingsFor(server) });
    await b.quit();
    sql(b.home, "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, created_at) VALUES ('mine', 'p', 'claude', 'm', 5, 200, strftime('%s','now'))");
    b = await Driver.start({ home: b.home });
    const info = await b.call("webdav_sync_fetch_remote_info");
    assert.equal(info.layout, "current");
    assert.equal(info.remotePath, "/backups/sync/v2/db-v6/home");
    assert.equal(info.compatible, true);
    assert.equal(info.deviceName.length > 0, true);

    const downloaded = await b.call("webdav_sync_download");
    assert.deepEqual([downloaded.status, downloaded.sourceLayout, downloaded.sourcePath], ["downloaded", "current", "/backups/sync/v2/db-v6/home"]);
    assert.ok("shared" in (await b.call("get_providers", { app: "claude" })));
    assert.equal(sql(b.home, "SELECT content FROM prompts WHERE id = 'p1'")[0].content, "Be thorough");
    assert.equal(sql(b.home, "SELECT COUNT(*) AS n FROM proxy_request_logs WHERE request_id = 'mine'")[0].n, 1, "its own request logs stay");
    assert.equal(readFileSync(join(b.home, ".quilvane/skills/tidy/SKILL.md"), "utf8"), "# Tidy");
    assert.equal(statSync(join(b.home, ".quilvane/skills/tidy/run.sh")).mode & 0o111, 0o111, "the script stays executable");
    assert.equal(JSON.parse(readFileSync(join(b.home, ".claude/settings.json"), "utf8")).env.ANTHROPIC_AUTH_TOKEN, "shared-key", "the live file follows");

    // Each broken snapshot leaves the receiving home as it was.
    await b.call("add_provider", { app: "claude", provider: { id: "local-only", name: "Local", settingsConfig: claude("local") } });
    writeFileSync(join(b.home, ".quilvane/skills/tidy/SKILL.md"), "# Mine");
    const unchanged = async () => {
      assert.ok("local-only" in (await b.call("get_providers", { app: "claude" })));
      assert.equal(readFileSync(join(b.home, ".quilvane/skills/tidy/SKILL.md"), "utf8"), "# Mine");
    };
    const good = Buffer.from(readFileSync(join(server.root, folder, "db.sql")));
    writeFileSync(join(server.root, folder, "db.sql"), Buffer.concat([good, Buffer.from("-- tampered\n")]));
    await assert.rejects(b.call("webdav_sync_download"), /size mismatch/);
    await unchanged();
    writeFileSync(join(server.root, folder, "db.sql"), Buffer.from(good.toString("utf8").replace("Shared", "Shxred")));
    await assert.rejects(b.call("webdav_sync_download"), /SHA256 verification failed/);
    await unchanged();
    replaceArtifact(server, "db.sql", Buffer.from("-- some other file\n" + good.toString("utf8")));
    await assert.rejects(b.call("webdav_sync_download"), /Only SQL backups exported by Quilvane are supported/);
    await unchanged();
    replaceArtifact(server, "db.sql", good);
    const many = new JSZip();
    for (let i = 0; i < 10001; i++) many.file(`s/${i}.md`, "x");
    replaceArtifact(server, "skills.zip", await many.generateAsync({ type: "nodebuffer" }));
    await assert.rejects(b.call("webdav_sync_download"), /too many entries \(1000[12]\), limit is 10000/);
    await unchanged();
    const climbing = new JSZip();
    climbing.file("../x", "outside");
    climbing.file("tidy/SKILL.md", "# From the climbing archive");
    replaceArtifact(server, "skills.zip", await climbing.generateAsync({ type: "nodebuffer" }));
    await b.call("webdav_sync_download");
    assert.ok(!existsSync(join(b.home, ".quilvane/x")), "no entry lands outside the skills folder");
    assert.equal(readFileSync(join(b.home, ".quilvane/skills/tidy/SKILL.md"), "utf8"), "# From the climbing archive");
    const failed = (await b.call("get_settings")).webdavSync.status;
    assert.equal(failed.lastError, undefined, "a success clears the last error");
    assert.equal(failed.lastErrorTold, undefined, "and its kind");

    // A snapshot of the older layout, without the database folder and its version, is still read.
    const legacy = join(server.root, "backups/sync/v2/home");
    renameSync(join(server.root, folder), legacy);
    const old = JSON.parse(readFileSync(join(legacy, "manifest.json"), "utf8"));
    delete old.dbCompatVersion;
    writeFileSync(join(legacy, "manifest.json"), JSON.stringify(old, null, 2));
    const legacyInfo = await b.call("webdav_sync_fetch_remote_info");
    assert.deepEqual([legacyInfo.layout, legacyInfo.dbCompatVersion, legacyInfo.compatible, legacyInfo.remotePath], ["legacy", 5, true, "/backups/sync/v2/home"]);
    const fromLegacy = await b.call("webdav_sync_download");
    assert.deepEqual([fromLegacy.sourceLayout, fromLegacy.sourcePath], ["legacy", "/backups/sync/v2/home"]);
  } finally {
    await a.quit();
    if (b) await b.quit();
    await server.stop();
  }
});

test("automatic upload turns a burst of changes into one upload a second after the last", async () => {
  const server = await startWebDav();
  const a = await Driver.start();
  try {
    await a.call("webdav_sync_save_settings", { settings: settingsFor(server, { autoSync: true }) });
    await a.call("webdav_test_connection", { settings: settingsFor(server) });
    const manifestPuts = async () => (await server.requests()).filter((line) => line.startsWith("PUT") && line.includes("manifest.json")).length;
    // The save itself is a change of the settings: let its upload pass first.
    await a.waitForEvent("webdav-sync-status-updated", () => true, 15000);
    const before = await manifestPuts();
    const seen = a.events.length;
    let last = 0;
    for (let i = 0; i < 20; i++) {
      await a.call("set_log_config", { config: { enabled: true, level: i % 2 ? "debug" : "info" } });
      last = Date.now();
      await new Promise((done) => setTimeout(done, 200));
    }
    const event = await a.waitForEvent("webdav-sync-status-updated", () => true, 15000, seen);
    const after = Date.now() - last;
    assert.equal(after < 4000, true, `the upload came soon after the quiet second (${after} ms)`);
    assert.deepEqual(event, { source: "auto", status: "success" });
    assert.equal(await manifestPuts(), before + 1, "one upload for the whole burst");
    assert.ok(after >= 800, `the upload waited for a quiet second (${after} ms)`);
  } finally {
    await a.quit();
    await server.stop();
  }
});

/** A loopback server that answers each request with `answer(request)`, recording what it got. */
async function serverAnswering(answer) {
  const { createServer } = await import("node:http");
  const seen = [];
  const server = createServer((request, response) => {
    request.resume();
    request.on("end", () => {
      seen.push({ method: request.method, url: request.url, authorization: request.headers.authorization });
      answer(request, response);
    });
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return { url: `http://127.0.0.1:${server.address().port}/`, seen, close: () => new Promise((done) => server.close(done)) };
}

test("redirects keep the credentials at home and never turn a PUT into a GET; oversized answers are refused", async () => {
  const elsewhere = await serverAnswering((request, response) => response.writeHead(200).end("{}"));
  const home = await serverAnswering((request, response) => {
    if (request.method === "MKCOL") return response.writeHead(201).end();
    if (request.method === "PUT") return response.writeHead(303, { location: `${elsewhere.url}took-it` }).end();
    if (request.url.endsWith("/manifest.json")) return response.writeHead(302, { location: `${elsewhere.url}manifest.json` }).end();
    response.writeHead(404).end();
  });
  const a = await Driver.start();
  try {
    const settings = { enabled: true, autoSync: false, baseUrl: home.url, username: "alice", password: "s3cret", remoteRoot: "r", profile: "p" };
    await a.call("webdav_sync_save_settings", { settings });
    await assert.rejects(a.call("webdav_sync_upload"), /WebDAV PUT failed: 303 See Other/);
    assert.ok(home.seen.filter((r) => r.method === "PUT").every((r) => r.authorization?.startsWith("Basic ")), "Basic goes with the first request");
    assert.deepEqual(elsewhere.seen, [], "the PUT was not carried anywhere else");
    const failed = (await a.call("get_settings")).webdavSync.status;
    assert.match(failed.lastError, /303 See Other/);
    // Its kind is kept beside the text, for the window to word in the language in force when it shows it.
    assert.equal(failed.lastErrorTold.kind, "localized");
    assert.match(failed.lastErrorTold.params.en, /^WebDAV PUT failed: 303 See Other/);

    await assert.rejects(a.call("webdav_sync_fetch_remote_info"), /manifest\.json/);
    assert.equal(elsewhere.seen.length, 1, "the GET followed the redirect");
    assert.equal(elsewhere.seen[0].authorization, undefined, "without the credentials");

    const big = await serverAnswering((request, response) => response.writeHead(200, { "content-length": 2_000_000 }).end(Buffer.alloc(2_000_000)));
    await a.call("webdav_sync_save_settings", { settings: { ...settings, baseUrl: big.url } });
    await assert.rejects(a.call("webdav_sync_fetch_remote_info"), /WebDAV response body exceeds limit \(1 MB\)/);
    await big.close();
    await assert.rejects(a.call("webdav_test_connection", { settings: { ...settings, baseUrl: big.url } }), /WebDAV connection failed \(connection failed\)/);
  } finally {
    await a.quit();
    await home.close();
    await elsewhere.close();
  }
});

/** This machine's own address on its network (not loopback), or nothing: traffic to it stays on this machine. */
function ownNetworkAddress() {
  for (const entries of Object.values(networkInterfaces())) {
    for (const entry of entries ?? []) if (entry.family === "IPv4" && !entry.internal) return entry.address;
  }
  return null;
}

// A snapshot holds every key: a plain http remote on another machine is refused until the person accepts it,
// for WebDAV and S3 alike, on every road (test, save, upload), before a byte is sent.
test("a plain http remote elsewhere is refused unless accepted, and nothing is sent before", async (t) => {
  const address = ownNetworkAddress();
  if (!address) return t.skip("this machine has no address besides loopback");
  const seen = [];
  const server = createHttpServer((request, response) => {
    seen.push(`${request.method} ${request.url}`);
    request.resume();
    request.on("end", () => response.writeHead(request.method === "PROPFIND" ? 207 : 200, { "content-type": "application/xml" }).end("<multistatus xmlns='DAV:'/>"));
  });
  await new Promise((done) => server.listen(0, address, done));
  const base = `http://${address}:${server.address().port}`;
  const remotes = [
    { kind: "webdav", save: "webdav_sync_save_settings", check: "webdav_test_connection", upload: "webdav_sync_upload", settings: { enabled: true, autoSync: false, baseUrl: `${base}/dav/`, username: "alice", password: "pw", remoteRoot: "r", profile: "p" } },
    { kind: "s3", save: "s3_sync_save_settings", check: "s3_test_connection", upload: "s3_sync_upload", settings: { enabled: true, autoSync: false, region: "us-east-1", bucket: "b", accessKeyId: "AK", secretAccessKey: "SK", endpoint: base, remoteRoot: "r", profile: "p" } },
  ];
  const driver = await Driver.start();
  try {
    for (const remote of remotes) {
      const refused = new RegExp(`The ${remote.kind === "webdav" ? "WebDAV" : "S3"} address is plain http`);
      await assert.rejects(driver.call(remote.check, { settings: remote.settings }), refused);
      await assert.rejects(driver.call(remote.save, { settings: remote.settings }), refused);
      await assert.rejects(driver.call(remote.upload), /not configured/);
      assert.deepEqual(seen, [], remote.kind);
      // Accepted, it is used as any other remote.
      const accepted = { ...remote.settings, allowPlainHttp: true };
      await driver.call(remote.check, { settings: accepted });
      assert.deepEqual(await driver.call(remote.save, { settings: accepted }), { success: true });
      assert.equal((await driver.call("get_settings"))[remote.kind === "webdav" ? "webdavSync" : "s3Sync"].allowPlainHttp, true);
      assert.ok(seen.length > 0, remote.kind);
      seen.length = 0;
    }
  } finally {
    await driver.quit();
    server.close();
  }
});

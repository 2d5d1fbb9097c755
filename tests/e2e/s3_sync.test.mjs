// A snapshot moved between two homes through an S3 server that checks every signature with the vendor's own
// signer.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";
import { accessKeyId, secretAccessKey, startS3 } from "./support/s3-server.mjs";

const claude = (key) => ({ env: { ANTHROPIC_AUTH_TOKEN: key, ANTHROPIC_BASE_URL: `https://${key}.example` } });

test("test, upload with signed keys of every kind, remote information and a download into a second home", async () => {
  const server = await startS3();
  const a = await Driver.start();
  let b;
  // A profile whose name would cut a URL short, or change its signature, if it were not encoded.
  const profile = "a#b?c+d=e@f-é";
  const settings = (extra = {}) => ({ enabled: true, autoSync: false, region: server.region, bucket: server.bucket, accessKeyId, secretAccessKey, endpoint: server.endpoint, remoteRoot: "quilvane-sync", profile, ...extra });
  try {
    await assert.rejects(a.call("s3_test_connection", { settings: settings({ secretAccessKey: "wrong" }) }), /HEAD bucket failed: 403 Forbidden.*Access Key ID and Secret Access Key/);
    assert.deepEqual(await a.call("s3_test_connection", { settings: settings() }), { success: true, message: "S3 connection ok" });
    assert.deepEqual(await a.call("s3_sync_save_settings", { settings: settings() }), { success: true });
    assert.deepEqual(await a.call("s3_sync_fetch_remote_info"), { empty: true });

    await a.call("add_provider", { app: "claude", provider: { id: "shared", name: "Shared", settingsConfig: claude("s3-key") } });
    await a.call("switch_provider", { app: "claude", id: "shared" });
    server.requests.length = 0;
    assert.deepEqual(await a.call("s3_sync_upload"), { status: "uploaded" });
    const puts = server.requests.filter((r) => r.method === "PUT");
    assert.deepEqual(puts.map((r) => decodeURIComponent(r.path)), ["db.sql", "skills.zip", "manifest.json"].map((f) => `/sync/quilvane-sync/v2/db-v6/${profile}/${f}`));
    for (const put of puts) assert.equal(put.signedHeaders, "content-type;host;x-amz-content-sha256;x-amz-date");
    assert.ok(server.requests.every((r) => r.ok), "every signature equals the vendor signer's");

    const info = await a.call("s3_sync_fetch_remote_info");
    assert.equal(info.compatible, true);
    assert.equal(info.layout, "current");
    assert.equal(info.dbCompatVersion, 6);
    assert.equal(info.remotePath, `quilvane-sync/v2/db-v6/${profile}`);
    assert.deepEqual(info.artifacts, ["db.sql", "skills.zip"]);

    b = await Driver.start({ home: homeWith({}) });
    await b.call("s3_sync_save_settings", { settings: settings() });
    assert.deepEqual(await b.call("s3_sync_download"), { status: "downloaded" });
    assert.ok("shared" in (await b.call("get_providers", { app: "claude" })));
    assert.equal(JSON.parse(readFileSync(join(b.home, ".claude/settings.json"), "utf8")).env.ANTHROPIC_AUTH_TOKEN, "s3-key");
    assert.ok(server.requests.every((r) => r.ok));
    assert.ok((await b.call("get_settings")).s3Sync.status.lastSyncAt > 0);

    // A failed manual transfer is recorded with its source.
    await b.call("s3_sync_save_settings", { settings: settings({ profile: "empty" }) });
    await assert.rejects(b.call("s3_sync_download"), /No downloadable sync data found on the remote/);
    const status = (await b.call("get_settings")).s3Sync.status;
    assert.equal(status.lastErrorSource, "manual");
    assert.match(status.lastError, /远端没有可下载的同步数据/);
    assert.equal(status.lastErrorTold.kind, "localized");
    assert.match(status.lastErrorTold.params.en, /No downloadable sync data found on the remote/);
  } finally {
    await a.quit();
    if (b) await b.quit();
    await server.stop();
  }
});

test("a change uploads on its own when automatic upload is on, and the window hears how it went", async () => {
  const server = await startS3();
  const a = await Driver.start();
  try {
    await a.call("s3_sync_save_settings", { settings: { enabled: true, autoSync: true, region: server.region, bucket: server.bucket, accessKeyId, secretAccessKey, endpoint: server.endpoint, remoteRoot: "auto", profile: "p" } });
    const seen = a.events.length;
    await a.call("set_log_config", { config: { enabled: true, level: "debug" } });
    const event = await a.waitForEvent("s3-sync-status-updated", () => true, 20000, seen);
    assert.deepEqual(event, { source: "auto", status: "success" });
    assert.ok(server.requests.some((r) => r.method === "PUT" && r.path.endsWith("/manifest.json")));
    assert.ok(server.requests.every((r) => r.ok));
  } finally {
    await a.quit();
    await server.stop();
  }
});

test("a download is not uploaded back when automatic upload is on", async () => {
  const server = await startS3();
  const a = await Driver.start();
  const settings = (extra = {}) => ({ enabled: true, autoSync: false, region: server.region, bucket: server.bucket, accessKeyId, secretAccessKey, endpoint: server.endpoint, remoteRoot: "echo", profile: "p", ...extra });
  const wait = (ms) => new Promise((done) => setTimeout(done, ms));
  const puts = (from) => server.requests.slice(from).filter((r) => r.method === "PUT").map((r) => r.path);
  try {
    await a.call("s3_sync_save_settings", { settings: settings() });
    await a.call("add_provider", { app: "claude", provider: { id: "shared", name: "Shared", settingsConfig: claude("s3-key") } });
    assert.deepEqual(await a.call("s3_sync_upload"), { status: "uploaded" });
    // What the start wrote is past its burst before the automatic upload is turned on.
    await wait(2500);
    await a.call("s3_sync_save_settings", { settings: settings({ autoSync: true }) });
    await wait(1500);
    const before = server.requests.length;
    const seen = a.events.length;
    assert.deepEqual(await a.call("s3_sync_download"), { status: "downloaded" });
    await wait(3000);
    assert.deepEqual(puts(before), []);
    assert.equal(a.events.slice(seen).some((e) => e.event === "s3-sync-status-updated"), false);
    // A change of its own after the download is uploaded as before.
    await a.call("add_provider", { app: "claude", provider: { id: "own", name: "Own", settingsConfig: claude("own-key") } });
    await a.waitForEvent("s3-sync-status-updated", () => true, 20000, seen);
    assert.ok(puts(before).some((path) => path.endsWith("/manifest.json")));
  } finally {
    await a.quit();
    await server.stop();
  }
});

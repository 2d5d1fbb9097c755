// The running program's proxy against what no tool does: a web page on another loopback port that posts to
// it and reads it, a request under a name that points elsewhere, another account of the machine calling it,
// and twenty 200 MiB bodies at once. The provider's key is spent on nothing of that, and the proxy stays
// within its memory.
//
//   QUILVANE_BUILD=build/asan node --test tests/e2e/proxy-abuse.test.mjs
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { createServer, request as httpRequest } from "node:http";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { drainingUpstream, peakMemoryMiB, postBigMessage } from "./support/big-bodies.mjs";
import { Driver, requireProxy } from "./support/driver.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const { chromium } = createRequire(join(root, "ui/package.json"))("playwright-core");
await requireProxy(["start_proxy_server", "update_proxy_config"]);

/**
 * The most memory the program may hold while twenty 200 MiB bodies (4000 MiB) come at once. Two are admitted
 * at a time within the proxy's 512 MiB of bodies held; one on its way upstream is held a few times over
 * (read, parsed, written), and a sanitizer build adds its own. Without the budget all twenty are held at once.
 */
const MEMORY_BOUND_MIB = 3072;

/** A driver whose proxy runs, with Claude's current provider at `upstream`. */
async function proxyTo(upstream) {
  const driver = await Driver.start();
  const settingsConfig = { env: { ANTHROPIC_BASE_URL: upstream.url, ANTHROPIC_AUTH_TOKEN: "sk-abuse-test" } };
  await driver.call("add_provider", { app: "claude", provider: { id: "up", name: "Upstream", settingsConfig } });
  await driver.call("switch_provider", { app: "claude", id: "up" });
  const config = await driver.call("get_proxy_config");
  await driver.call("update_proxy_config", { config: { ...config, listen_port: 0 } });
  const { port } = await driver.call("start_proxy_server");
  return { driver, port };
}

/** One request with the headers as given (Host included), on its own connection. */
function send(port, { method = "GET", path = "/health", headers = {}, body } = {}) {
  return new Promise((done, failed) => {
    const sent = httpRequest({ host: "127.0.0.1", port, method, path, headers, setHost: !("Host" in headers) }, (response) => {
      let text = "";
      response.on("data", (chunk) => (text += chunk));
      response.on("end", () => done({ status: response.statusCode, headers: response.headers, body: text }));
    });
    sent.on("error", failed);
    sent.end(body);
  });
}

const MESSAGE = JSON.stringify({ model: "claude-sonnet-4-5", max_tokens: 1, messages: [{ role: "user", content: "hi" }] });

test("a page on another loopback port can neither spend the keys nor read the proxy, nor can a rebound name", async () => {
  const upstream = await drainingUpstream();
  const { driver, port } = await proxyTo(upstream);
  const proxy = `http://127.0.0.1:${port}`;
  // What a hostile page does: a "simple" POST that needs no permission, a JSON POST, and reads of the status.
  const page = createServer((request, response) => {
    response.writeHead(200, { "content-type": "text/html" });
    response.end(`<!doctype html><script>
      (async () => {
        const results = {};
        const attempt = async (name, run) => { try { results[name] = await run(); } catch (error) { results[name] = "blocked"; } };
        const body = ${JSON.stringify(MESSAGE)};
        await attempt("simple", () => fetch("${proxy}/v1/messages", { method: "POST", mode: "no-cors", body }).then(() => "sent"));
        await attempt("simpleText", () => fetch("${proxy}/v1/messages", { method: "POST", mode: "no-cors", headers: { "content-type": "text/plain" }, body }).then(() => "sent"));
        await attempt("json", () => fetch("${proxy}/v1/messages", { method: "POST", headers: { "content-type": "application/json" }, body }).then((r) => r.status));
        await attempt("status", () => fetch("${proxy}/status").then((r) => r.text()));
        window.results = results;
      })();
    </script>`);
  });
  await new Promise((done) => page.listen(0, "127.0.0.1", done));
  const browser = await chromium.launch({ executablePath: execFileSync("which", ["chromium"], { encoding: "utf8" }).trim(), args: ["--no-sandbox"] });
  try {
    const tab = await browser.newPage();
    await tab.goto(`http://127.0.0.1:${page.address().port}/`);
    const results = await tab.waitForFunction(() => window.results).then((handle) => handle.jsonValue());
    // The browser sent what it may; the proxy refused all of it, and the answers stayed unreadable.
    assert.equal(results.status, "blocked");
    assert.equal(results.json, "blocked");
    assert.equal(upstream.requests, 0, JSON.stringify(results));

    // A page whose own name resolves to 127.0.0.1 sends that name as the Host.
    for (const path of ["/status", "/v1/messages"]) {
      const rebound = await send(port, { method: path === "/status" ? "GET" : "POST", path, headers: { Host: `rebind.attacker.example:${port}`, "content-type": "application/json" }, body: path === "/status" ? undefined : MESSAGE });
      assert.equal(rebound.status, 403, rebound.body);
      assert.match(rebound.body, /not addressed to this proxy/);
    }
    assert.equal(upstream.requests, 0);

    // A tool on the machine sends neither Origin nor Sec-Fetch-*: served as before, without CORS headers.
    const tool = await send(port, { method: "POST", path: "/v1/messages", headers: { "content-type": "application/json", "x-api-key": "PROXY_MANAGED" }, body: MESSAGE });
    assert.equal(tool.status, 200, tool.body);
    assert.equal(upstream.requests, 1);
    assert.ok(!Object.keys(tool.headers).some((name) => name.startsWith("access-control-")));
  } finally {
    await browser.close();
    page.close();
    await driver.quit();
    await upstream.close();
  }
});

/** What a fetch from a node process of account `uid` brings back from `url`: `{ status, body }`. */
function fetchAs(uid, url, init) {
  const script = `fetch(${JSON.stringify(url)}, ${JSON.stringify(init)}).then(async (r) => console.log(JSON.stringify({ status: r.status, body: await r.text() })), (e) => { console.log(JSON.stringify({ error: String(e.cause ?? e) })); })`;
  return new Promise((done, failed) => {
    execFile(process.execPath, ["-e", script], { uid, gid: uid, cwd: "/", env: { HOME: "/tmp", PATH: process.env.PATH }, timeout: 20_000 }, (error, stdout) =>
      error ? failed(error) : done(JSON.parse(stdout)),
    );
  });
}

test("another account of the machine is refused on every route, the user's own tools are served", { skip: (process.getuid() !== 0 && "taking another account needs root") || false }, async () => {
  const upstream = await drainingUpstream();
  const { driver, port } = await proxyTo(upstream);
  try {
    const nobody = 65534;
    const post = { method: "POST", headers: { "content-type": "application/json", "x-api-key": "PROXY_MANAGED" }, body: MESSAGE };
    for (const [path, init] of [["/v1/messages", post], ["/claude/v1/messages", post], ["/status", {}], ["/health", {}]]) {
      const refused = await fetchAs(nobody, `http://127.0.0.1:${port}${path}`, init);
      assert.equal(refused.status, 403, `${path}: ${JSON.stringify(refused)}`);
      assert.match(refused.body, /another user of this machine/);
    }
    assert.equal(upstream.requests, 0);

    const own = await fetchAs(process.getuid(), `http://127.0.0.1:${port}/v1/messages`, post);
    assert.equal(own.status, 200, JSON.stringify(own));
    assert.equal(upstream.requests, 1);
  } finally {
    await driver.quit();
    await upstream.close();
  }
});

test("twenty 200 MiB bodies at once stay within the memory bound and every one is answered", async () => {
  const upstream = await drainingUpstream();
  const { driver, port } = await proxyTo(upstream);
  try {
    const size = 200 * 1024 * 1024;
    // Two go all the way upstream; eighteen are read whole and refused as no JSON.
    const bodies = [postBigMessage(port, size), postBigMessage(port, size)];
    for (let i = 0; i < 18; ++i) bodies.push(postBigMessage(port, size, { valid: false }));
    // Meanwhile an ordinary request is answered.
    const ordinary = await send(port, { method: "POST", path: "/v1/messages", headers: { "content-type": "application/json" }, body: MESSAGE });
    assert.equal(ordinary.status, 200, ordinary.body);
    const answers = await Promise.all(bodies);
    assert.deepEqual(answers.map((answer) => answer.status), [200, 200, ...Array(18).fill(400)]);
    assert.equal(upstream.requests, 3);
    const peak = peakMemoryMiB(driver.process.pid);
    assert.ok(peak < MEMORY_BOUND_MIB, `the proxy held ${Math.round(peak)} MiB at its peak`);
  } finally {
    await driver.quit();
    await upstream.close();
  }
});

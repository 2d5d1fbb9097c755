// Times what the proxy waits on, in a build (QUILVANE_BUILD, "build" unless set) and, with QUILVANE_BEFORE,
// another build in the same run, taking turns. Automatic failover is off, as it is unless a user turns it on.
// Three cells, on one keep-alive connection each:
// - the head of a stream behind a provider that sends its head, then a keep-alive comment after KEPT_MS
//   (250 unless set), then its events: when the client has the head, and when the body;
// - a stream whose provider writes one byte at a time (BYTES_A_TICK writes between two turns of its event
//   loop, 1 unless set): when the client's body ends, after the request and after the provider's last byte,
//   beside how long the provider took to write its bytes, which the end follows;
// - the system calls of COUNT requests of 2 KB (200 unless set) with a whole answer, counted by strace on
//   all the driver's threads: `epoll_ctl`, `epoll_wait` and all of them, a request.
// Each timing is the median of RUNS requests (20 unless set), in each of ROUNDS rounds (3 unless set) that
// take turns between the builds.
import { execFileSync, spawn } from "node:child_process";
import http from "node:http";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

import { Driver } from "../../tests/e2e/support/driver.mjs";

const builds = [["after", resolve(process.env.QUILVANE_BUILD ?? "build")]];
if (process.env.QUILVANE_BEFORE) builds.unshift(["before", resolve(process.env.QUILVANE_BEFORE)]);
const keptMs = Number(process.env.KEPT_MS ?? 250);
const runs = Number(process.env.RUNS ?? 20);
const rounds = Number(process.env.ROUNDS ?? 3);
const count = Number(process.env.COUNT ?? 200);
const bytesATick = Number(process.env.BYTES_A_TICK ?? 1);

const stream = [
  `event: message_start\ndata: ${JSON.stringify({ type: "message_start", message: { id: "msg_s", type: "message", role: "assistant", model: "m", content: [], stop_reason: null, usage: { input_tokens: 10, output_tokens: 1 } } })}`,
  `event: content_block_start\ndata: ${JSON.stringify({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } })}`,
  ...Array.from({ length: 5 }, (_, n) => `event: content_block_delta\ndata: ${JSON.stringify({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: `word ${n} ` } })}`),
  `event: content_block_stop\ndata: ${JSON.stringify({ type: "content_block_stop", index: 0 })}`,
  `event: message_delta\ndata: ${JSON.stringify({ type: "message_delta", delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: 5 } })}`,
  `event: message_stop\ndata: ${JSON.stringify({ type: "message_stop" })}`,
].join("\n\n") + "\n\n";
const whole = JSON.stringify({ id: "msg_w", type: "message", role: "assistant", model: "m", content: [{ type: "text", text: "ok" }], stop_reason: "end_turn", stop_sequence: null, usage: { input_tokens: 10, output_tokens: 2 } });
const tick = () => new Promise((done) => setImmediate(done));
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
let firstByteAt = 0n;
let lastByteAt = 0n;

const provider = http.createServer((request, response) => {
  request.resume();
  request.on("end", async () => {
    if (request.url.startsWith("/fixed/")) {
      return response.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(whole) }).end(whole);
    }
    response.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    response.flushHeaders();
    if (request.url.startsWith("/kept/")) {
      await sleep(keptMs);
      response.write(": keep-alive\n\n");
      await sleep(10);
      response.end(stream);
      return;
    }
    let written = 0;
    firstByteAt = process.hrtime.bigint();
    for (const byte of Buffer.from(stream)) {
      response.write(Buffer.of(byte));
      if (++written % bytesATick === 0) await tick();
    }
    lastByteAt = process.hrtime.bigint();
    response.end();
  });
});
provider.keepAliveTimeout = 600000;

function words(bytes) {
  const text = "the quick brown fox jumps over the lazy dog while the build runs and tests pass ";
  const request = { model: "claude-sonnet-4-5", max_tokens: 1000, messages: [] };
  while (JSON.stringify(request).length + 500 < bytes)
    request.messages.push({ role: request.messages.length % 2 ? "assistant" : "user", content: text.repeat(6) });
  return request;
}

function post(port, agent, body) {
  return new Promise((done, failed) => {
    const sent = process.hrtime.bigint();
    const request = http.request({ host: "127.0.0.1", port, path: "/v1/messages", method: "POST", agent, headers: { "content-type": "application/json", "content-length": Buffer.byteLength(body), "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" } }, (response) => {
      const head = process.hrtime.bigint();
      let text = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => (text += chunk));
      response.on("end", () => {
        if (response.statusCode !== 200) return failed(new Error(`status ${response.statusCode}: ${text}`));
        done({ sent, head, end: process.hrtime.bigint(), text });
      });
    });
    request.on("error", failed);
    request.end(body);
  });
}

const ms = (from, to) => Number(to - from) / 1e6;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function startProxy(build, port) {
  const driver = await Driver.start({ executable: join(build, "quilvane-driver") });
  for (const id of ["kept", "bytes", "fixed"]) {
    const env = { ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}/${id}`, ANTHROPIC_AUTH_TOKEN: "sk-bench" };
    await driver.call("add_provider", { app: "claude", provider: { id, name: id, settingsConfig: { env } } });
  }
  const config = await driver.call("get_proxy_config");
  await driver.call("update_proxy_config", { config: { ...config, listen_port: 0, enable_logging: true } });
  const { port: ours } = await driver.call("start_proxy_server");
  return { driver, ours };
}

async function measure(build, port) {
  const { driver, ours } = await startProxy(build, port);
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const streamed = JSON.stringify({ ...words(2048), stream: true });
  try {
    await driver.call("switch_provider", { app: "claude", id: "kept" });
    const heads = [];
    const bodies = [];
    for (let i = 0; i < runs; i++) {
      const got = await post(ours, agent, streamed);
      heads.push(ms(got.sent, got.head));
      bodies.push(ms(got.sent, got.end));
    }
    await driver.call("switch_provider", { app: "claude", id: "bytes" });
    const lags = [];
    const byteBodies = [];
    const writings = [];
    for (let i = 0; i < runs; i++) {
      const got = await post(ours, agent, streamed);
      if (!got.text.endsWith("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) throw new Error("a stream cut short");
      lags.push(ms(lastByteAt, got.end));
      byteBodies.push(ms(got.sent, got.end));
      writings.push(ms(firstByteAt, lastByteAt));
    }
    await driver.call("switch_provider", { app: "claude", id: "fixed" });
    const small = JSON.stringify(words(2048));
    for (let i = 0; i < 20; i++) await post(ours, agent, small);
    const work = mkdtempSync(join(tmpdir(), "quilvane-waits-"));
    const out = join(work, "strace.txt");
    const tracer = spawn("strace", ["-f", "-c", "-o", out, "-p", String(driver.process.pid)], { stdio: "ignore" });
    await sleep(500);
    for (let i = 0; i < count; i++) await post(ours, agent, small);
    await sleep(1000);
    tracer.kill("SIGINT");
    await new Promise((done) => tracer.on("exit", done));
    const table = readFileSync(out, "utf8");
    rmSync(work, { recursive: true, force: true });
    const calls = (name) => Number(new RegExp(`^\\s*[\\d.]+\\s+[\\d.]+\\s+\\d+\\s+(\\d+)\\s+(?:\\d+\\s+)?${name}$`, "m").exec(table)?.[1] ?? 0);
    const total = Number(/^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?total$/m.exec(table)?.[1] ?? 0);
    return { head: median(heads), body: median(bodies), lag: median(lags), byteBody: median(byteBodies), writing: median(writings), epollCtl: calls("epoll_ctl") / count, epollWait: calls("epoll_wait") / count, syscalls: total / count };
  } finally {
    agent.destroy();
    await driver.quit();
  }
}

async function main() {
  await new Promise((done) => provider.listen(0, "127.0.0.1", done));
  const { port } = provider.address();
  const results = Object.fromEntries(builds.map(([name]) => [name, []]));
  try {
    for (let round = 0; round < rounds; round++)
      for (const [name, build] of builds) results[name].push(await measure(build, port));
  } finally {
    provider.close();
  }
  const rows = [
    ["head of a stream, a comment after " + keptMs + " ms (ms)", "head"],
    ["its body's end (ms)", "body"],
    ["one byte a write: the body's end (ms)", "byteBody"],
    ["one byte a write: the provider's writing, first byte to last (ms)", "writing"],
    ["one byte a write: end after the provider's last byte (ms)", "lag"],
    ["epoll_ctl a request, 2 KB", "epollCtl"],
    ["epoll_wait a request, 2 KB", "epollWait"],
    ["system calls a request, 2 KB", "syscalls"],
  ];
  console.log(`| Work | ${builds.map(([name, build]) => `${name} (${build})`).join(" | ")} |`);
  console.log(`|---|${builds.map(() => "---").join("|")}|`);
  for (const [label, key] of rows)
    console.log(`| ${label} | ${builds.map(([name]) => { const values = results[name].map((r) => r[key]); return `${median(values).toFixed(2)} (${Math.min(...values).toFixed(2)}–${Math.max(...values).toFixed(2)})`; }).join(" | ")} |`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});

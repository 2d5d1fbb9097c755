// Measures the proxy of Quilvane's release build beside nginx, in one run on loopback: nginx answers as a
// fixed provider, and nginx as a plain reverse proxy in front of it is the yardstick. Prints the table of
// docs/performance.md. Started by scripts/bench, which builds the release first.
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Driver } from "../../tests/e2e/support/driver.mjs";

const quick = process.env.QUILVANE_BENCH_QUICK === "1";
const scale = (count) => (quick ? Math.max(1, Math.ceil(count / 20)) : count);
const work = mkdtempSync(join(tmpdir(), "quilvane-bench-"));

// ---- nginx: the fixed provider and the plain reverse proxy ----

async function freePort() {
  const server = net.createServer();
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address();
  await new Promise((done) => server.close(done));
  return port;
}

const anthropicAnswer = JSON.stringify({
  id: "msg_$request_id",
  type: "message",
  role: "assistant",
  model: "claude-sonnet-4-5",
  content: [{ type: "text", text: "ok" }],
  stop_reason: "end_turn",
  stop_sequence: null,
  usage: { input_tokens: 10, output_tokens: 2 },
});
const chatAnswer = JSON.stringify({
  id: "chatcmpl-$request_id",
  object: "chat.completion",
  created: 1767225600,
  model: "gpt-5",
  choices: [{ index: 0, message: { role: "assistant", content: "ok" }, finish_reason: "stop" }],
  usage: { prompt_tokens: 10, completion_tokens: 2, total_tokens: 12 },
});
const responsesAnswer = JSON.stringify({
  id: "resp_$request_id",
  object: "response",
  created_at: 1767225600,
  status: "completed",
  model: "gpt-5",
  output: [{ type: "message", id: "msg_b", role: "assistant", status: "completed", content: [{ type: "output_text", text: "ok", annotations: [] }] }],
  usage: { input_tokens: 10, output_tokens: 2, total_tokens: 12 },
});
const geminiAnswer = JSON.stringify({
  candidates: [{ content: { role: "model", parts: [{ text: "ok" }] }, finishReason: "STOP", index: 0 }],
  usageMetadata: { promptTokenCount: 10, candidatesTokenCount: 2, totalTokenCount: 12 },
  responseId: "$request_id",
});

const sse = (event, data) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
const streamHead =
  sse("message_start", {
    type: "message_start",
    message: { id: "msg_s", type: "message", role: "assistant", model: "claude-sonnet-4-5", content: [], stop_reason: null, usage: { input_tokens: 10, output_tokens: 1 } },
  }) + sse("content_block_start", { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } });
const streamDelta = (text) => sse("content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text } });
const streamTail =
  sse("content_block_stop", { type: "content_block_stop", index: 0 }) +
  sse("message_delta", { type: "message_delta", delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: 2 } }) +
  sse("message_stop", { type: "message_stop" });

// Every answer has an id of its own ($request_id), as the log keys its rows by the answer's id.

// The 100 MB stream: about 1 KB of text an event.
function writeBigStream(path, bytes) {
  const delta = streamDelta("x".repeat(1000));
  const count = Math.ceil(bytes / delta.length);
  writeFileSync(path, streamHead + delta.repeat(count) + streamTail);
}
// A slow stream: ~20 deltas, sent at 400 bytes a second, so each lasts a few seconds.
const slowStream = streamHead + Array.from({ length: 20 }, (_, i) => streamDelta(`part ${i} `)).join("") + streamTail;

const ngxQuote = (text) => `'${text.replaceAll("\\", "\\\\").replaceAll("'", "\\'")}'`;

async function startNginx() {
  const providerPort = await freePort();
  const proxyPort = await freePort();
  writeBigStream(join(work, "big.sse"), quick ? 10_000_000 : 100_000_000);
  writeFileSync(join(work, "slow.sse"), slowStream);
  const conf = `
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 20000;
pid ${work}/nginx.pid;
error_log ${work}/nginx-error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path ${work}/body;
  proxy_temp_path ${work}/proxy;
  fastcgi_temp_path ${work}/fastcgi;
  client_max_body_size 64m;
  client_body_buffer_size 8m;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:${providerPort};
    root ${work};
    location /fixed/v1/messages { default_type application/json; return 200 ${ngxQuote(anthropicAnswer)}; }
    location /fixed/v1/chat/completions { default_type application/json; return 200 ${ngxQuote(chatAnswer)}; }
    location /fixed/v1/responses { default_type application/json; return 200 ${ngxQuote(responsesAnswer)}; }
    location /fixed/v1beta/ { default_type application/json; return 200 ${ngxQuote(geminiAnswer)}; }
    # A file answers a POST by way of the error page, which turns the request into a GET.
    location /slow/v1/messages { error_page 404 405 =200 /slow.sse; }
    location = /slow.sse { default_type text/event-stream; limit_rate 400; }
    location /big/v1/messages { error_page 404 405 =200 /big.sse; }
    location = /big.sse { default_type text/event-stream; }
  }
  upstream provider { server 127.0.0.1:${providerPort}; keepalive 16; }
  server {
    listen 127.0.0.1:${proxyPort};
    location / {
      proxy_pass http://provider;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}`;
  writeFileSync(join(work, "nginx.conf"), conf);
  const process_ = spawn("nginx", ["-c", join(work, "nginx.conf"), "-p", work], { stdio: "inherit" });
  await waitForPort(providerPort);
  await waitForPort(proxyPort);
  return { process: process_, providerUrl: `http://127.0.0.1:${providerPort}`, proxyUrl: `http://127.0.0.1:${proxyPort}` };
}

async function waitForPort(port) {
  for (let tries = 0; tries < 200; tries++) {
    const up = await new Promise((done) => {
      const socket = net.connect(port, "127.0.0.1", () => (socket.end(), done(true)));
      socket.on("error", () => done(false));
    });
    if (up) return;
    await new Promise((done) => setTimeout(done, 25));
  }
  throw new Error(`nothing listens on ${port}`);
}

// ---- Quilvane's driver with its proxy running ----

async function startQuilvane(providerUrl) {
  const driver = await Driver.start();
  const add = (app, id, settingsConfig, meta = {}) =>
    driver.call("add_provider", { app, provider: { id, name: id, settingsConfig, meta } });
  const claude = (base) => ({ env: { ANTHROPIC_BASE_URL: base, ANTHROPIC_AUTH_TOKEN: "sk-bench" } });
  await add("claude", "fixed", claude(`${providerUrl}/fixed`));
  await add("claude", "chat", claude(`${providerUrl}/fixed`), { apiFormat: "openai_chat" });
  await add("claude", "responses", claude(`${providerUrl}/fixed`), { apiFormat: "openai_responses" });
  await add("claude", "gemini", claude(`${providerUrl}/fixed`), { apiFormat: "gemini_native" });
  await add("claude", "slow", claude(`${providerUrl}/slow`));
  await add("claude", "big", claude(`${providerUrl}/big`));
  await driver.call("switch_provider", { app: "claude", id: "fixed" });
  const config = await driver.call("get_proxy_config");
  await driver.call("update_proxy_config", { config: { ...config, listen_port: 0, enable_logging: true } });
  const { port } = await driver.call("start_proxy_server");
  return { driver, url: `http://127.0.0.1:${port}` };
}

// ---- the client: one keep-alive connection, medians ----

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

function post(url, path, body, { agent: useAgent = agent, onResponse } = {}) {
  return new Promise((done, failed) => {
    const target = new URL(path, url);
    const request = http.request(
      target,
      {
        method: "POST",
        agent: useAgent,
        headers: { "content-type": "application/json", "content-length": Buffer.byteLength(body), "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" },
      },
      (response) => {
        if (onResponse) return onResponse(response, done, failed);
        let size = 0;
        response.on("data", (chunk) => (size += chunk.length));
        response.on("end", () => done({ status: response.statusCode, size }));
      },
    );
    request.on("error", failed);
    request.end(body);
  });
}

function messagesRequest(bytes, stream = false) {
  const base = { model: "claude-sonnet-4-5", max_tokens: 64, stream, messages: [{ role: "user", content: "" }] };
  const filler = bytes - JSON.stringify(base).length;
  // Words rather than one run, so that converters see text as users send it.
  base.messages[0].content = "lorem ipsum dolor sit amet ".repeat(Math.ceil(filler / 27)).slice(0, Math.max(0, filler));
  return JSON.stringify(base);
}

async function median(url, path, body, count) {
  for (let i = 0; i < Math.min(20, count); i++) await post(url, path, body);
  const times = [];
  for (let i = 0; i < count; i++) {
    const started = process.hrtime.bigint();
    const answer = await post(url, path, body);
    times.push(Number(process.hrtime.bigint() - started) / 1e6);
    if (answer.status !== 200) throw new Error(`${url}${path} answered ${answer.status}`);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

// ---- what /proc says about a process ----

function status(pid) {
  const text = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(text)[1]);
  return { rssKiB: field("VmRSS"), threads: field("Threads"), fds: readdirSync(`/proc/${pid}/fd`).length };
}

/** The threads' names with their counts, as "name×count". */
function threadNames(pid) {
  const names = new Map();
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim();
      names.set(name, (names.get(name) ?? 0) + 1);
    } catch {
      // The thread ended between the listing and the read.
    }
  }
  return [...names].map(([name, count]) => `${name}×${count}`).join(", ");
}

/** Context switches of each thread, by thread id: a wake-up is a switch back in after a sleep. */
function switchesByThread(pid) {
  const counts = new Map();
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const text = readFileSync(`/proc/${pid}/task/${task}/status`, "utf8");
      counts.set(task, Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(text)[1]) + Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(text)[1]));
    } catch {
      // The thread ended between the listing and the read.
    }
  }
  return counts;
}

function wakeUpsBetween(before, after) {
  let total = 0;
  for (const [task, count] of after) total += count - (before.get(task) ?? 0);
  return total;
}

const mib = (kib) => (kib / 1024).toFixed(1);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function switchTo(driver, id) {
  await driver.call("switch_provider", { app: "claude", id });
}

// ---- the measurements ----

async function main() {
  const rows = [];
  const row = (work_, measured, target, verdict) => {
    rows.push({ work: work_, measured, target, verdict });
    console.error(`${work_}: ${measured}`);
  };
  const nginx = await startNginx();
  const { driver, url } = await startQuilvane(nginx.providerUrl);
  const pid = driver.process.pid;
  try {
    // At rest first, before any traffic has warmed anything.
    await sleep(2000);
    const restBefore = switchesByThread(pid);
    const rest = status(pid);
    await sleep(10000);
    const restWakeUps = wakeUpsBetween(restBefore, switchesByThread(pid)) / 10;
    row("Driver at rest", `${mib(rest.rssKiB)} MiB, ${rest.threads} threads, ${restWakeUps.toFixed(1)} wake-ups/s`, "under 30 MiB, no busy wake-ups", rest.rssKiB < 30 * 1024 && restWakeUps < 5);

    const small = messagesRequest(2 * 1024);
    const medium = messagesRequest(200 * 1024);
    const large = messagesRequest(2 * 1024 * 1024);
    const path = "/v1/messages";
    const upstreamPath = "/fixed/v1/messages";

    const plainSmall = await median(nginx.proxyUrl, upstreamPath, small, scale(2000));
    const oursSmall = await median(url, path, small, scale(2000));
    row("2 KB request, same format", `${oursSmall.toFixed(3)} ms (nginx ${plainSmall.toFixed(3)} ms, ${(oursSmall / plainSmall).toFixed(1)}x)`, "at most 3x", oursSmall <= 3 * plainSmall);

    const plainMedium = await median(nginx.proxyUrl, upstreamPath, medium, scale(500));
    const oursMedium = await median(url, path, medium, scale(500));
    row("200 KB request, same format", `${oursMedium.toFixed(3)} ms (nginx ${plainMedium.toFixed(3)} ms, ${(oursMedium / plainMedium).toFixed(1)}x)`, "at most 4x", oursMedium <= 4 * plainMedium);

    for (const id of ["chat", "responses", "gemini"]) {
      await switchTo(driver, id);
      const converted = await median(url, path, medium, scale(300));
      row(`200 KB request, Anthropic to ${id}`, `${converted.toFixed(3)} ms (${(converted / plainMedium).toFixed(1)}x)`, "at most 6x", converted <= 6 * plainMedium);
    }
    await switchTo(driver, "fixed");

    const oursLarge = await median(url, path, large, scale(100));
    row("2 MB request", `${oursLarge.toFixed(3)} ms (${(oursLarge / oursMedium).toFixed(1)}x our 200 KB)`, "at most 12x our 200 KB", oursLarge <= 12 * oursMedium);

    rows.push(...(await slowStreams(driver, url, pid, scale(1000))));
    rows.push(...(await bigStream(driver, url, pid)));
    rows.push(...(await manyRequests(driver, url, pid, small, scale(100_000))));
  } finally {
    await driver.quit();
    nginx.process.kill("SIGTERM");
  }
  printTable(rows);
  rmSync(work, { recursive: true, force: true });
}

async function slowStreams(driver, url, pid, count) {
  await switchTo(driver, "slow");
  const before = status(pid);
  let peakKiB = before.rssKiB;
  let peakThreads = before.threads;
  let peakNames = "";
  const sampler = setInterval(() => {
    const now = status(pid);
    peakKiB = Math.max(peakKiB, now.rssKiB);
    if (now.threads > peakThreads) peakNames = threadNames(pid);
    peakThreads = Math.max(peakThreads, now.threads);
  }, 100);
  const many = new http.Agent({ keepAlive: false, maxSockets: Infinity });
  const body = messagesRequest(1024, true);
  const started = Date.now();
  const results = await Promise.allSettled(
    Array.from({ length: count }, () =>
      post(url, "/v1/messages", body, {
        agent: many,
        onResponse: (response, done) => {
          let text = "";
          response.on("data", (chunk) => (text += chunk));
          response.on("end", () =>
            done({ status: response.statusCode, complete: text.includes("message_stop"), text: text.slice(0, 300) }),
          );
        },
      }),
    ),
  );
  clearInterval(sampler);
  const failures = results.filter((r) => r.status !== "fulfilled" || r.value.status !== 200 || !r.value.complete);
  const failed = failures.length;
  if (failed > 0) console.error("first failed stream:", failures[0].reason ?? failures[0].value);
  await switchTo(driver, "fixed");
  const measured = `${failed} of ${count} failed, threads ${before.threads} to ${peakThreads}, peak ${mib(peakKiB)} MiB, ${((Date.now() - started) / 1000).toFixed(1)} s`;
  console.error(`slow streams: ${measured}; threads at the peak: ${peakNames}`);
  return [{ work: `${count} slow streams at once`, measured, target: "none fails, threads don't grow, under 150 MiB", verdict: failed === 0 && peakThreads <= before.threads + 2 && peakKiB < 150 * 1024 }];
}

async function bigStream(driver, url, pid) {
  await switchTo(driver, "big");
  const before = status(pid);
  let peakKiB = before.rssKiB;
  const sampler = setInterval(() => (peakKiB = Math.max(peakKiB, status(pid).rssKiB)), 100);
  const started = Date.now();
  // The reader pauses 5 ms after each chunk it gets (at most 64 KiB): about 12 MB a second at most, far
  // slower than loopback, so the proxy must hold back its upstream.
  const received = await post(url, "/v1/messages", messagesRequest(1024, true), {
    agent: new http.Agent({ keepAlive: false }),
    onResponse: (response, done) => {
      let size = 0;
      response.on("data", (chunk) => {
        size += chunk.length;
        response.pause();
        setTimeout(() => response.resume(), 5);
      });
      response.on("end", () => done({ status: response.statusCode, size }));
    },
  });
  clearInterval(sampler);
  await switchTo(driver, "fixed");
  const grewKiB = peakKiB - before.rssKiB;
  const measured = `${(received.size / 1e6).toFixed(0)} MB in ${((Date.now() - started) / 1000).toFixed(1)} s, grew ${mib(grewKiB)} MiB`;
  console.error(`big stream: ${measured}`);
  return [{ work: `A ${(received.size / 1e6).toFixed(0)} MB stream to a slow reader`, measured, target: "memory grows by under 10 MiB", verdict: received.status === 200 && grewKiB < 10 * 1024 }];
}

async function manyRequests(driver, url, pid, body, count) {
  // The rows of the provider these requests go to: the other steps' rows (the 100 MB stream's, written when
  // it ends) are not theirs. A read of the log waits for the rows still on their way.
  const rowsNow = async () =>
    (await driver.call("get_request_logs", { filters: { providerName: "fixed" }, page: 0, pageSize: 1 })).total;
  const warmUp = Math.min(10_000, Math.floor(count / 10));
  for (let i = 0; i < warmUp; i++) await post(url, "/v1/messages", body);
  await sleep(500);
  const before = status(pid);
  const rowsBefore = await rowsNow();
  const started = Date.now();
  const budgetMs = Number(process.env.QUILVANE_BENCH_BUDGET_S ?? 180) * 1000;
  let sent = 0;
  for (; sent < count - warmUp; sent++) {
    await post(url, "/v1/messages", body);
    if (sent % 1000 === 0 && Date.now() - started > budgetMs) break;
  }
  const seconds = (Date.now() - started) / 1000;
  const rows = await rowsNow();
  const after = status(pid);
  const total = warmUp + sent;
  const measured = `${total} requests in ${(seconds).toFixed(0)} s after warm-up of ${warmUp}: RSS ${mib(before.rssKiB)} to ${mib(after.rssKiB)} MiB, descriptors ${before.fds} to ${after.fds}, ${rows - rowsBefore} rows for ${sent}`;
  console.error(`many: ${measured}`);
  return [{ work: `${total} requests`, measured, target: "no growth in memory or descriptors after warm-up; one row each", verdict: after.rssKiB - before.rssKiB < 2048 && after.fds <= before.fds && rows - rowsBefore === sent }];
}

function printTable(rows) {
  const cpu = readFileSync("/proc/cpuinfo", "utf8").match(/model name\s*:\s*(.*)/)?.[1] ?? "unknown CPU";
  console.log(`Measured ${new Date().toISOString().slice(0, 10)} on ${cpu}${quick ? " (quick run: counts cut to a twentieth)" : ""}.\n`);
  console.log("| Work | Measured | Target | Met |");
  console.log("|---|---|---|---|");
  for (const { work: name, measured, target, verdict } of rows) console.log(`| ${name} | ${measured} | ${target} | ${verdict ? "yes" : "**no**"} |`);
}

main().catch((error) => {
  console.error(error);
  try {
    console.error(readFileSync(join(work, "nginx-error.log"), "utf8"));
  } catch {}
  process.exitCode = 1;
});

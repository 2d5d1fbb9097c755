// Measures the proxy of Quilvane's release build beside nginx, in one run on loopback: one nginx (one
// worker) answers as a fixed provider, and another nginx (one worker) as a plain reverse proxy in front of it
// is the yardstick. Round trips and throughput are measured with wrk, a C client; Node measures only what
// streams (the first byte of a stream, slow streams, a large stream). Each ratio is the median of three
// rounds that take turns between nginx and us, with the lowest and highest of the three beside it. Prints the
// table of docs/performance.md. Started by scripts/bench, which builds the release first. With
// QUILVANE_BEFORE=<build folder>, that build's driver is measured in the same rounds as a third party, and
// the rows beside it say how this build's round trips and throughput compare; QUILVANE_BENCH_ROUNDS=1
// measures the rounds alone (no streams, no memory rows).
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Driver } from "../../tests/e2e/support/driver.mjs";
import { freePort } from "../../tests/e2e/support/free_port.mjs";

const quick = process.env.QUILVANE_BENCH_QUICK === "1";
const scale = (count) => (quick ? Math.max(1, Math.ceil(count / 20)) : count);
const work = mkdtempSync(join(tmpdir(), "quilvane-bench-"));

// ---- nginx: the fixed provider and the plain reverse proxy ----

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

// Every answer has an id of its own ($request_id), as a provider's do.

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
  const common = (name) => `
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 20000;
pid ${work}/nginx-${name}.pid;
error_log ${work}/nginx-error.log warn;
events { worker_connections 16384; }`;
  const httpCommon = (name) => `
  access_log off;
  client_body_temp_path ${work}/body-${name};
  proxy_temp_path ${work}/proxy-${name};
  fastcgi_temp_path ${work}/fastcgi-${name};
  uwsgi_temp_path ${work}/uwsgi-${name};
  scgi_temp_path ${work}/scgi-${name};
  client_max_body_size 256m;
  client_body_buffer_size 8m;
  keepalive_requests 1000000;`;
  const provider = `${common("provider")}
http {${httpCommon("provider")}
  server {
    listen 127.0.0.1:${providerPort} backlog=4096;
    root ${work};
    location /fixed/v1/messages { default_type application/json; return 200 ${ngxQuote(anthropicAnswer)}; }
    location /fixed/v1/chat/completions { default_type application/json; return 200 ${ngxQuote(chatAnswer)}; }
    location /fixed/v1/responses { default_type application/json; return 200 ${ngxQuote(responsesAnswer)}; }
    location /fixed/v1beta/ { default_type application/json; return 200 ${ngxQuote(geminiAnswer)}; }
    # A file answers a POST by way of the error page, which turns the request into a GET.
    location /stream/v1/messages { error_page 404 405 =200 /stream.sse; }
    location = /stream.sse { default_type text/event-stream; alias ${work}/slow.sse; }
    location /slow/v1/messages { error_page 404 405 =200 /slow.sse; }
    location = /slow.sse { default_type text/event-stream; limit_rate 400; }
    location /big/v1/messages { error_page 404 405 =200 /big.sse; }
    location = /big.sse { default_type text/event-stream; }
  }
}`;
  const yardstick = `${common("proxy")}
http {${httpCommon("proxy")}
  upstream provider { server 127.0.0.1:${providerPort}; keepalive 64; }
  server {
    listen 127.0.0.1:${proxyPort} backlog=4096;
    location / {
      proxy_pass http://provider;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}`;
  const start = (name, conf) => {
    writeFileSync(join(work, `nginx-${name}.conf`), conf);
    return spawn("nginx", ["-c", join(work, `nginx-${name}.conf`), "-p", work], { stdio: "inherit" });
  };
  const processes = [start("provider", provider), start("proxy", yardstick)];
  await waitForPort(providerPort);
  await waitForPort(proxyPort);
  return {
    processes,
    proxyPid: processes[1].pid,
    providerUrl: `http://127.0.0.1:${providerPort}`,
    proxyUrl: `http://127.0.0.1:${proxyPort}`,
  };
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

async function startQuilvane(providerUrl, executable) {
  const driver = await Driver.start(executable ? { executable } : {});
  const add = (app, id, settingsConfig, meta = {}) =>
    driver.call("add_provider", { app, provider: { id, name: id, settingsConfig, meta } });
  const claude = (base) => ({ env: { ANTHROPIC_BASE_URL: base, ANTHROPIC_AUTH_TOKEN: "sk-bench" } });
  await add("claude", "fixed", claude(`${providerUrl}/fixed`));
  await add("claude", "chat", claude(`${providerUrl}/fixed`), { apiFormat: "openai_chat" });
  await add("claude", "responses", claude(`${providerUrl}/fixed`), { apiFormat: "openai_responses" });
  await add("claude", "gemini", claude(`${providerUrl}/fixed`), { apiFormat: "gemini_native" });
  await add("claude", "slow", claude(`${providerUrl}/slow`));
  await add("claude", "stream", claude(`${providerUrl}/stream`));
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

/**
 * A request as Claude Code sends one, of about `bytes`: a system prompt, three tools and a conversation of
 * 480-character messages, with keys in the order the tool writes them (not sorted).
 */
function claudeCodeRequest(bytes, stream = false) {
  const words = "the quick brown fox jumps over the lazy dog while the build runs and tests pass ";
  const text = (length) => words.repeat(Math.ceil(length / words.length)).slice(0, length);
  const tool = (name) => ({
    name,
    description: text(60),
    input_schema: {
      type: "object",
      properties: { path: { type: "string", description: text(30) }, limit: { type: "number", description: text(20) } },
      required: ["path"],
      additionalProperties: false,
      $schema: "http://json-schema.org/draft-07/schema#",
    },
  });
  const request = {
    model: "claude-sonnet-4-5",
    messages: [],
    temperature: 1,
    system: [{ type: "text", text: text(300), cache_control: { type: "ephemeral" } }],
    tools: [tool("Read"), tool("Edit"), tool("Bash")],
    metadata: { user_id: "user_bench" },
    max_tokens: 32000,
    stream,
  };
  // Each message adds the same number of bytes: count them once rather than writing the request out again
  // for every message (which takes hours at 100 MB).
  const message = (turn) => ({ role: turn % 2 ? "assistant" : "user", content: [{ type: "text", text: text(480) }] });
  const bare = JSON.stringify(request).length;
  const each = JSON.stringify(message(0)).length + 1;
  const turns = Math.max(1, Math.ceil((bytes - 520 - bare) / each));
  for (let turn = 0; turn < turns; turn++) request.messages.push(message(turn));
  return JSON.stringify(request);
}

// ---- wrk: round trips and throughput ----

/** wrk's script for a POST of the body in `file`. */
function wrkScript(file) {
  const script = join(work, `${file}.lua`);
  writeFileSync(
    script,
    `wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-api-key"] = "PROXY_MANAGED"
wrk.headers["anthropic-version"] = "2023-06-01"
local f = io.open("${join(work, file)}", "rb")
wrk.body = f:read("*a")
f:close()
`,
  );
  return script;
}

const bodyFiles = new Map();
function bodyScript(body) {
  if (!bodyFiles.has(body)) {
    const file = `body-${bodyFiles.size}.json`;
    writeFileSync(join(work, file), body);
    bodyFiles.set(body, wrkScript(file));
  }
  return bodyFiles.get(body);
}

/** CPU seconds a process has used, all its threads. */
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

/** CPU seconds of each thread of a process, summed by thread name. */
function cpuByThread(pid) {
  const byName = new Map();
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim();
      const fields = readFileSync(`/proc/${pid}/task/${task}/stat`, "utf8").split(") ")[1].split(" ");
      byName.set(name, (byName.get(name) ?? 0) + (Number(fields[11]) + Number(fields[12])) / 100);
    } catch {
      // The thread ended between the listing and the read.
    }
  }
  return byName;
}

/** One wrk run: p50 in µs, requests a second, and CPU µs a request of `pid` when given. */
function wrk(url, body, { connections = 1, seconds = quick ? 1 : 3, pid } = {}) {
  const cpuBefore = pid ? cpuSeconds(pid) : 0;
  const threadsBefore = pid ? cpuByThread(pid) : new Map();
  const threads = Math.min(connections, 2);
  const run = spawnSync("wrk", ["-t", `${threads}`, "-c", `${connections}`, "-d", `${seconds}s`, "--latency", "-s", bodyScript(body), url], { encoding: "utf8" });
  const cpu = pid ? cpuSeconds(pid) - cpuBefore : 0;
  const threadCpu = new Map();
  if (pid) for (const [name, seconds_] of cpuByThread(pid)) threadCpu.set(name, seconds_ - (threadsBefore.get(name) ?? 0));
  const out = run.stdout;
  if (run.status !== 0 || /Non-2xx|Socket errors/.test(out)) throw new Error(`wrk on ${url} failed:\n${out}${run.stderr}`);
  const unit = { us: 1, ms: 1000, s: 1e6 };
  const p50 = /50%\s+([\d.]+)(us|ms|s)/.exec(out);
  const requests = Number(/(\d+) requests in/.exec(out)[1]);
  const perThread = new Map([...threadCpu].map(([name, seconds_]) => [name, (seconds_ * 1e6) / requests]));
  return { p50: Number(p50[1]) * unit[p50[2]], rps: Number(/Requests\/sec:\s+([\d.]+)/.exec(out)[1]), requests, cpuPerRequest: (cpu * 1e6) / requests, perThread };
}

const medianOf = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
/** "median (lowest–highest)" of three rounds. */
function spread(values, digits = 1) {
  const sorted = [...values].sort((a, b) => a - b);
  return `${medianOf(values).toFixed(digits)}x (${sorted[0].toFixed(digits)}–${sorted.at(-1).toFixed(digits)})`;
}

/** Time to the first byte of a streamed answer, in µs, the median of `count` with Node as the client. */
async function firstByte(url, path, body, count) {
  const times = [];
  for (let i = 0; i < count + 10; i++) {
    const started = process.hrtime.bigint();
    const elapsed = await post(url, path, body, {
      onResponse: (response, done) => {
        let first;
        response.on("data", () => (first ??= process.hrtime.bigint()));
        response.on("end", () => done(Number(first - started) / 1000));
      },
    });
    if (i >= 10) times.push(elapsed);
  }
  return medianOf(times);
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
  const beforeBuild = process.env.QUILVANE_BEFORE;
  const before = beforeBuild ? await startQuilvane(nginx.providerUrl, join(beforeBuild, "quilvane-driver")) : null;
  try {
    // At rest first, before any traffic has warmed anything.
    await sleep(2000);
    const restBefore = switchesByThread(pid);
    const rest = status(pid);
    await sleep(quick ? 2000 : 10000);
    const restWakeUps = wakeUpsBetween(restBefore, switchesByThread(pid)) / (quick ? 2 : 10);
    row("Driver at rest", `${mib(rest.rssKiB)} MiB, ${rest.threads} threads, ${restWakeUps.toFixed(1)} wake-ups/s`, "under 30 MiB, no busy wake-ups", rest.rssKiB < 30 * 1024 && restWakeUps < 5);

    const small = claudeCodeRequest(2 * 1024);
    const medium = claudeCodeRequest(200 * 1024);
    const large = claudeCodeRequest(2 * 1024 * 1024);
    const ours = `${url}/v1/messages`;
    const theirs = `${nginx.proxyUrl}/fixed/v1/messages`;
    // Warm-up: connections, caches, the allocator's heap.
    wrk(ours, small, { seconds: 1, connections: 4 });
    wrk(theirs, small, { seconds: 1, connections: 4 });
    const earlier = before && `${before.url}/v1/messages`;
    if (before) wrk(earlier, small, { seconds: 1, connections: 4 });

    const rounds = [];
    for (let round = 0; round < 3; round++) {
      const r = {};
      r.nginxSmall = wrk(theirs, small);
      r.oursSmall = wrk(ours, small);
      r.nginxMedium = wrk(theirs, medium);
      r.oursMedium = wrk(ours, medium);
      for (const id of ["chat", "responses", "gemini"]) {
        await switchTo(driver, id);
        r[id] = wrk(ours, medium);
      }
      await switchTo(driver, "fixed");
      r.oursLarge = wrk(ours, large);
      if (before) {
        r.beforeSmall = wrk(earlier, small);
        r.beforeMedium = wrk(earlier, medium);
        for (const id of ["chat", "responses", "gemini"]) {
          await switchTo(before.driver, id);
          r[`before_${id}`] = wrk(earlier, medium);
        }
        await switchTo(before.driver, "fixed");
        r.beforeMany = wrk(earlier, small, { connections: 64, pid: before.driver.process.pid });
      }
      r.nginxMany = wrk(theirs, small, { connections: 64, pid: nginx.proxyPid });
      r.oursMany = wrk(ours, small, { connections: 64, pid });
      rounds.push(r);
      console.error(`round ${round + 1}: ${JSON.stringify(Object.fromEntries(Object.entries(r).map(([k, v]) => [k, Math.round(v.p50)])))}`);
    }
    const ratios = (f) => rounds.map(f);
    const med = (f) => medianOf(rounds.map(f));
    const latencyRow = (name, oursKey, nginxKey, target) => {
      const values = ratios((r) => r[oursKey].p50 / r[nginxKey].p50);
      row(name, `${spread(values)}: ${med((r) => r[oursKey].p50).toFixed(0)} µs vs ${med((r) => r[nginxKey].p50).toFixed(0)}`, `${target}x`, medianOf(values) <= target);
    };
    latencyRow("2 KB, same format, one keep-alive client, p50", "oursSmall", "nginxSmall", 2.2);
    latencyRow("200 KB, same format, p50", "oursMedium", "nginxMedium", 2.5);
    for (const id of ["chat", "responses", "gemini"]) latencyRow(`200 KB to ${id}, p50`, id, "nginxMedium", 3);
    const largeValues = ratios((r) => r.oursLarge.p50 / r.oursMedium.p50);
    row("2 MB, same format, p50", `${spread(largeValues)} our 200 KB: ${med((r) => r.oursLarge.p50).toFixed(0)} µs`, "at most 12x our 200 KB", medianOf(largeValues) <= 12);
    const rpsValues = ratios((r) => r.oursMany.rps / r.nginxMany.rps);
    row("Requests a second, 64 connections, 2 KB", `${spread(rpsValues, 2)}: ${med((r) => r.oursMany.rps).toFixed(0)} vs ${med((r) => r.nginxMany.rps).toFixed(0)}`, "0.25x", medianOf(rpsValues) >= 0.25);
    const cpuValues = ratios((r) => r.oursMany.cpuPerRequest / r.nginxMany.cpuPerRequest);
    row("CPU a request, all threads, 2 KB", `${spread(cpuValues)}: ${med((r) => r.oursMany.cpuPerRequest).toFixed(0)} µs vs ${med((r) => r.nginxMany.cpuPerRequest).toFixed(0)}`, "4x", medianOf(cpuValues) <= 4);
    // Where that CPU goes, thread by thread (the median round's figures).
    const names = [...new Set(rounds.flatMap((r) => [...r.oursMany.perThread.keys()]))];
    const threads = names
      .map((name) => [name, medianOf(rounds.map((r) => r.oursMany.perThread.get(name) ?? 0))])
      .filter(([, us]) => us >= 0.5)
      .sort((a, b) => b[1] - a[1])
      .map(([name, us]) => `${name} ${us.toFixed(0)} µs`)
      .join(", ");
    row("CPU a request by thread, 2 KB, 64 connections", threads, "(where the CPU goes)", true);
    if (before) {
      // This build over the one before, in the same rounds.
      const againstBefore = (name, oursKey, beforeKey, target) => {
        const values = ratios((r) => r[oursKey].p50 / r[beforeKey].p50);
        row(name, `${spread(values, 2)}: ${med((r) => r[oursKey].p50).toFixed(0)} µs vs ${med((r) => r[beforeKey].p50).toFixed(0)}`, target ? `at most ${target}x the build before` : "(beside the build before)", !target || medianOf(values) <= target);
      };
      againstBefore("2 KB, same format, p50, over the build before", "oursSmall", "beforeSmall");
      againstBefore("200 KB, same format, p50, over the build before", "oursMedium", "beforeMedium", 0.8);
      for (const id of ["chat", "responses", "gemini"]) againstBefore(`200 KB to ${id}, p50, over the build before`, id, `before_${id}`, 0.7);
      const beforeRps = ratios((r) => r.oursMany.rps / r.beforeMany.rps);
      row("Requests a second, 64 connections, 2 KB, over the build before", `${spread(beforeRps, 2)}: ${med((r) => r.oursMany.rps).toFixed(0)} vs ${med((r) => r.beforeMany.rps).toFixed(0)}`, "no lower", medianOf(beforeRps) >= 0.97);
    }
    if (process.env.QUILVANE_BENCH_ROUNDS !== "1") {

    // The first byte of a stream, with Node as the client: the time each proxy adds over the provider alone.
    await switchTo(driver, "stream");
    const streamBody = claudeCodeRequest(2 * 1024, true);
    const firsts = [];
    for (let round = 0; round < 3; round++) {
      const direct = await firstByte(nginx.providerUrl, "/stream/v1/messages", streamBody, scale(300));
      const plain = await firstByte(nginx.proxyUrl, "/stream/v1/messages", streamBody, scale(300));
      const oursFirst = await firstByte(url, "/v1/messages", streamBody, scale(300));
      firsts.push({ direct, nginx: plain - direct, ours: oursFirst - direct });
    }
    await switchTo(driver, "fixed");
    const firstValues = firsts.map((f) => f.ours / Math.max(f.nginx, 1));
    const firstExtra = medianOf(firsts.map((f) => f.ours - f.nginx));
    row("First byte of a stream, added over no proxy (Node client)", `${spread(firstValues)}: ${medianOf(firsts.map((f) => f.ours)).toFixed(0)} µs vs ${medianOf(firsts.map((f) => f.nginx)).toFixed(0)}, ${firstExtra.toFixed(0)} µs more than nginx adds`, "at most 400 µs more than nginx adds", firstExtra <= 400);

    // Fewer than the proxy's bound on connections (a quarter of its descriptors, 4,096 at most): past it
    // a client is refused by design.
    rows.push(...(await slowStreams(driver, url, pid, scale(4000), rest.rssKiB)));
    // Past the bound: each client is served or told to come back, none closed unanswered.
    rows.push(...(await pastTheBound(driver, url, scale(5000))));
    rows.push(...(await bigStream(driver, url, pid)));
    rows.push(...(await bigRequest(driver, url, pid)));
    rows.push(...(await manyRequests(driver, url, pid, small)));
    }
  } finally {
    await driver.quit();
    if (before) await before.driver.quit();
    for (const process_ of nginx.processes) process_.kill("SIGTERM");
  }
  printTable(rows);
  rmSync(work, { recursive: true, force: true });
}

async function slowStreams(driver, url, pid, count, restKiB) {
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
  // Back at rest: the idle upstream connections time out and the heap is given back.
  await sleep(20000);
  const after = status(pid);
  const perStream = (peakKiB - before.rssKiB) / count;
  return [
    { work: `${count} slow streams at once (Node client)`, measured, target: "none fails, threads don't grow", verdict: failed === 0 && peakThreads <= before.threads + 2 },
    { work: "Peak memory a slow stream", measured: `${perStream.toFixed(0)} KiB`, target: "64 KiB", verdict: perStream <= 64 },
    { work: `Memory after ${count} slow streams, back at rest`, measured: `${mib(after.rssKiB)} MiB (${mib(restKiB)} at rest)`, target: "within 50 MiB of rest", verdict: after.rssKiB - restKiB <= 50 * 1024 },
  ];
}

async function pastTheBound(driver, url, count) {
  await switchTo(driver, "slow");
  const many = new http.Agent({ keepAlive: false, maxSockets: Infinity });
  const body = messagesRequest(1024, true);
  const results = await Promise.allSettled(
    Array.from({ length: count }, () =>
      post(url, "/v1/messages", body, {
        agent: many,
        onResponse: (response, done) => {
          let text = "";
          response.on("data", (chunk) => (text += chunk));
          response.on("end", () => done({ status: response.statusCode, complete: text.includes("message_stop"), retry: response.headers["retry-after"] }));
          response.on("error", () => done({ status: response.statusCode, complete: false }));
        },
      }),
    ),
  );
  await switchTo(driver, "fixed");
  const served = results.filter((r) => r.status === "fulfilled" && r.value.status === 200 && r.value.complete).length;
  const told = results.filter((r) => r.status === "fulfilled" && r.value.status === 503 && r.value.retry).length;
  const unanswered = results.filter((r) => r.status === "rejected").length;
  const other = count - served - told - unanswered;
  const measured = `${served} served, ${told} told 503 with retry-after, ${unanswered} closed unanswered, ${other} other`;
  console.error(`past the bound: ${measured}`);
  return [{ work: `${count} slow streams at once, past the bound (Node client)`, measured, target: "none closed unanswered", verdict: unanswered === 0 && other === 0 }];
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

/** A request of 100 MB (10 MB in a quick run) to the fixed provider: how much the proxy holds at its peak. */
async function bigRequest(driver, url, pid) {
  const size = quick ? 10_000_000 : 100_000_000;
  const body = claudeCodeRequest(size);
  await sleep(1000);
  const before = status(pid);
  let peakKiB = before.rssKiB;
  const sampler = setInterval(() => (peakKiB = Math.max(peakKiB, status(pid).rssKiB)), 5);
  const started = Date.now();
  const answer = await post(url, "/v1/messages", body, { agent: new http.Agent({ keepAlive: false }) });
  clearInterval(sampler);
  const grewBytes = (peakKiB - before.rssKiB) * 1024;
  const times = grewBytes / Buffer.byteLength(body);
  const measured = `${(Buffer.byteLength(body) / 1e6).toFixed(0)} MB answered ${answer.status} in ${((Date.now() - started) / 1000).toFixed(1)} s, peak ${mib(grewBytes / 1024)} MiB over rest: ${times.toFixed(1)}x its size`;
  console.error(`big request: ${measured}`);
  return [{ work: `A ${(Buffer.byteLength(body) / 1e6).toFixed(0)} MB request`, measured, target: "at most twice its size held at the peak", verdict: answer.status === 200 && times <= 2 }];
}

async function manyRequests(driver, url, pid, body) {
  // The rows of the provider these requests go to: the other steps' rows (the 100 MB stream's, written when
  // it ends) are not theirs. A read of the log waits for the rows still on their way.
  const rowsNow = async () =>
    (await driver.call("get_request_logs", { filters: { providerName: "fixed" }, page: 0, pageSize: 1 })).total;
  // Each count is taken once the upstream connections kept after the answers have had their idle time (15
  // seconds) and are closed: how many are kept when wrk stops depends on how many answers it cut off.
  const settled = 16000;
  wrk(`${url}/v1/messages`, body, { connections: 16, seconds: quick ? 1 : 5 });
  await sleep(settled);
  const before = status(pid);
  const rowsBefore = await rowsNow();
  const run = wrk(`${url}/v1/messages`, body, { connections: 16, seconds: quick ? 3 : 30 });
  const rows = await rowsNow();
  await sleep(settled);
  const after = status(pid);
  const measured = `${run.requests} requests (wrk, 16 connections) after a warm-up: RSS ${mib(before.rssKiB)} to ${mib(after.rssKiB)} MiB, descriptors ${before.fds} to ${after.fds}, ${rows - rowsBefore} rows for ${run.requests} answered (and up to 16 cut off at the end)`;
  console.error(`many: ${measured}`);
  return [{ work: "Many requests", measured, target: "no growth in memory or descriptors after warm-up; one row each", verdict: after.rssKiB - before.rssKiB < 2048 && after.fds <= before.fds && rows - rowsBefore >= run.requests && rows - rowsBefore <= run.requests + 16 }];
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

// Runs hostile and good clients against the proxy of a build together for some minutes, on loopback, and
// prints what docs/performance.md records: how many good requests were served and how fast, the proxy's peak
// memory and descriptors, and whether it crashed. Not part of CI.
//
//   QUILVANE_BUILD=build node bench/proxy/proxy-soak.mjs          # the release build, three minutes
//   QUILVANE_SOAK_S=60 QUILVANE_BUILD=build/asan node bench/proxy/proxy-soak.mjs
//
// Hostile, all at once: 2,000 idle connections kept open, heads and bodies that trickle or stop, heads past
// the limits, requests from another site's page or under a rebound name, stacks of codings, bodies nested
// 100,000 deep, and 200 MiB bodies four at a time. Good: eight clients, each on one keep-alive connection,
// sending ordinary Messages requests that the proxy forwards to an upstream that answers at once.
import { readdirSync, readFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";

import { drainingUpstream, postBigMessage } from "../../tests/e2e/support/big-bodies.mjs";
import { Driver } from "../../tests/e2e/support/driver.mjs";

const seconds = Number(process.env.QUILVANE_SOAK_S ?? 180);
const until = Date.now() + seconds * 1000;
const running = () => Date.now() < until;

const upstream = await drainingUpstream();
const driver = await Driver.start();
await driver.call("add_provider", {
  app: "claude",
  provider: { id: "up", name: "Upstream", settingsConfig: { env: { ANTHROPIC_BASE_URL: upstream.url, ANTHROPIC_AUTH_TOKEN: "sk-soak" } } },
});
await driver.call("switch_provider", { app: "claude", id: "up" });
const config = await driver.call("get_proxy_config");
await driver.call("update_proxy_config", { config: { ...config, listen_port: 0 } });
const { port } = await driver.call("start_proxy_server");
const pid = driver.process.pid;

const MESSAGE = JSON.stringify({ model: "claude-sonnet-4-5", max_tokens: 1, messages: [{ role: "user", content: "hi" }] });
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const hostile = {};
const count = (name, status) => {
  hostile[name] ??= {};
  hostile[name][status] = (hostile[name][status] ?? 0) + 1;
};

// ---- what the proxy holds, once a second ----

const samples = { peakRss: 0, peakFds: 0, alive: true };
const sampler = setInterval(() => {
  try {
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    samples.peakRss = Math.max(samples.peakRss, Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024);
    samples.peakFds = Math.max(samples.peakFds, readdirSync(`/proc/${pid}/fd`).length);
  } catch {
    samples.alive = false;
  }
}, 1000);

// ---- hostile clients ----

/** A raw connection that sends `bytes` (or nothing) and records how it ended. */
function raw(name, bytes, { trickle = 0, hold = false } = {}) {
  return new Promise((done) => {
    const socket = net.connect(port, "127.0.0.1");
    let reply = "";
    let timer;
    socket.on("data", (chunk) => (reply += chunk));
    socket.on("error", () => {});
    socket.on("close", () => {
      clearInterval(timer);
      count(name, /^HTTP\/1\.1 (\d+)/.exec(reply)?.[1] ?? "closed");
      done();
    });
    socket.on("connect", () => {
      if (trickle) {
        socket.write(bytes);
        timer = setInterval(() => (running() ? socket.write("a") : socket.destroy()), trickle);
      } else if (bytes) {
        socket.write(bytes);
        if (!hold) socket.end();
      }
      if (hold) setTimeout(() => socket.destroy(), Math.max(0, until - Date.now()));
    });
  });
}

async function forever(body) {
  while (running()) await body();
}

const idleFlood = Array.from({ length: 2000 }, () => forever(() => raw("idle connection", "", { hold: true })));
const slowHeads = Array.from({ length: 100 }, () => forever(() => raw("trickling head", "POST /v1/messages HTTP/1.1\r\nX-Slow: ", { trickle: 1000 })));
const stalledBodies = Array.from({ length: 50 }, () =>
  forever(() => raw("stalled body", "POST /v1/messages HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{\"model\":", { hold: true })),
);
const big = "x".repeat(2 << 20);
const bad = [
  ["head past 1 MiB", `GET /health HTTP/1.1\r\nX-Big: ${big}\r\nConnection: close\r\n\r\n`],
  ["one field of 70 KB", `GET /health HTTP/1.1\r\nX-Big: ${big.slice(0, 70000)}\r\nConnection: close\r\n\r\n`],
  ["300 fields", `GET /health HTTP/1.1\r\n${Array.from({ length: 300 }, (_, i) => `X-${i}: ${i}\r\n`).join("")}Connection: close\r\n\r\n`],
  ["another site's page", `POST /v1/messages HTTP/1.1\r\nOrigin: https://attacker.example\r\nContent-Type: text/plain\r\nContent-Length: ${MESSAGE.length}\r\nConnection: close\r\n\r\n${MESSAGE}`],
  ["rebound name", `GET /status HTTP/1.1\r\nHost: rebind.attacker.example:${port}\r\nConnection: close\r\n\r\n`],
  ["stacked codings", `POST /v1/responses HTTP/1.1\r\nContent-Encoding: gzip, gzip, gzip\r\nContent-Length: 100000000\r\nConnection: close\r\n\r\n`],
  ["nested 100,000 deep", `POST /v1/messages HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 200000\r\nConnection: close\r\n\r\n${"[".repeat(100000)}${"]".repeat(100000)}`],
];
const malformed = Array.from({ length: 4 }, (_, i) => forever(async () => {
  const [name, bytes] = bad[Math.floor(Math.random() * bad.length)];
  await raw(name, bytes);
}));
const bigBodies = Array.from({ length: 4 }, () => forever(async () => {
  const answer = await postBigMessage(port, 200 * 1024 * 1024).catch(() => ({ status: "error" }));
  count("200 MiB body", answer.status);
}));

// ---- good clients ----

const good = { served: 0, failed: 0, times: [] };
const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
function ordinary() {
  const started = performance.now();
  return new Promise((done) => {
    const sent = http.request(
      { host: "127.0.0.1", port, method: "POST", path: "/v1/messages", agent, headers: { "content-type": "application/json", "x-api-key": "PROXY_MANAGED" } },
      (response) => {
        response.resume();
        response.on("end", () => {
          if (response.statusCode === 200) {
            good.served += 1;
            good.times.push(performance.now() - started);
          } else {
            good.failed += 1;
          }
          done();
        });
      },
    );
    sent.on("error", () => {
      good.failed += 1;
      done();
    });
    sent.end(MESSAGE);
  });
}
await sleep(2000); // The flood first.
const goodClients = Array.from({ length: 8 }, () => forever(async () => {
  await ordinary();
  await sleep(20);
}));

await Promise.all([...goodClients, ...malformed, ...bigBodies]);
await Promise.race([Promise.all([...idleFlood, ...slowHeads, ...stalledBodies]), sleep(40000)]);
clearInterval(sampler);
const alive = samples.alive && driver.process.exitCode === null;
await driver.quit();
await upstream.close();
agent.destroy();

const sorted = good.times.sort((a, b) => a - b);
const percentile = (p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))].toFixed(1) : "-");
console.log(`| Soak of ${seconds} s | Measured |`);
console.log("|---|---|");
console.log(`| Good requests | ${good.served} served, ${good.failed} failed; median ${percentile(50)} ms, 99th percentile ${percentile(99)} ms |`);
console.log(`| Proxy's peak memory | ${Math.round(samples.peakRss)} MiB |`);
console.log(`| Proxy's peak descriptors | ${samples.peakFds} |`);
console.log(`| Crashes | ${alive ? "none" : "the proxy ended"} |`);
for (const [name, outcomes] of Object.entries(hostile)) {
  console.log(`| ${name} | ${Object.entries(outcomes).map(([status, n]) => `${n} ${status}`).join(", ")} |`);
}

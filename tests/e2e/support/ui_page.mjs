// Shows the built front end in Debian's Chromium against the real driver: a small server serves the built
// files under the window's content-security policy and carries the page's calls to the driver and the
// driver's events back. Nothing is mocked; a command the driver lacks fails as it would in the window.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { Driver } from "./driver.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const fromUi = createRequire(join(root, "ui/package.json"));
const { chromium } = fromUi("playwright-core");
export const axeSource = readFileSync(fromUi.resolve("axe-core/axe.min.js"), "utf8");

/** The built front end: the build folder's copy, else ui/dist. */
export function builtFrontEnd() {
  const build = resolve(root, process.env.QUILVANE_BUILD ?? "build/dev");
  for (const folder of [join(build, "ui-dist"), join(root, "ui/dist")]) {
    if (existsSync(join(folder, "index.html"))) return folder;
  }
  throw new Error("build the front end first (ninja quilvane, or npm run build in ui/)");
}

/** The names the driver has registered. */
export function registeredCommands() {
  const build = resolve(root, process.env.QUILVANE_BUILD ?? "build/dev");
  return new Set(execFileSync(join(build, "quilvane-driver"), ["--list-commands"], { encoding: "utf8" }).split("\n").filter(Boolean));
}

/** The names of `wanted` that the driver lacks. */
export function missingCommands(...wanted) {
  const have = registeredCommands();
  return wanted.filter((name) => !have.has(name));
}

/** Each text of the page that a box clips (by its overflow, or an ellipsis) and that has no title to read it
 * whole by; a box that scrolls lets it be read. Runs in the page. */
export function textsCutShort() {
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) {
    const node = walker.currentNode;
    const holder = node.parentElement;
    if (!node.textContent.trim() || !holder || !holder.checkVisibility() || holder.closest("[title], option, .sr-only, [aria-hidden='true']")) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const text = range.getBoundingClientRect();
    if (!text.width) continue;
    for (let box = holder; box && box !== document.body; box = box.parentElement) {
      const style = getComputedStyle(box);
      if (/(auto|scroll)/.test(style.overflowX + style.overflowY)) break;
      const clips = /(hidden|clip)/.test(style.overflowX) || style.textOverflow === "ellipsis";
      if (!clips) continue;
      const bounds = box.getBoundingClientRect();
      if (bounds.width <= 1) break;
      if (text.right > bounds.right + 1 || text.left < bounds.left - 1) {
        found.push(`${node.textContent.trim().slice(0, 60)} (${Math.round(text.width)}px in ${Math.round(bounds.width)}px)`);
        break;
      }
    }
  }
  return [...new Set(found)];
}

/** Headings, a table's column and row headings among them, whose lines break inside a word (run in the page): each
 * with where it breaks. A line may end at a space or after a dash, a slash or a stop, in Chinese as in English, never
 * between two letters or two characters of a word, which the browser's own word list cannot tell apart in Chinese. */
export function headingsBrokenInWords() {
  const found = [];
  for (const heading of document.querySelectorAll("h1, h2, h3, [role=heading], th")) {
    if (!heading.checkVisibility()) continue;
    // Each character's line, by the top of its box, through the heading's text nodes in order.
    const characters = [];
    const walker = document.createTreeWalker(heading, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const node = walker.currentNode;
      for (let at = 0; at < node.length; at++) {
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + 1);
        const box = range.getClientRects()[0];
        characters.push({ text: node.data[at], top: box && box.width ? Math.round(box.top) : null });
      }
    }
    const text = characters.map((character) => character.text).join("");
    let last = null;
    for (let at = 0; at < characters.length; at++) {
      const { text: character, top } = characters[at];
      if (top === null || /\s/.test(character)) continue;
      const endsLine = last !== null && top > characters[last].top + 2;
      if (endsLine && last === at - 1 && !/[-–—/·,.:;!?)，、。：；！？）」』]/.test(characters[last].text) && !/[(（「『]/.test(character))
        found.push(`${text.slice(0, at)} / ${text.slice(at)}`);
      last = at;
    }
  }
  return found;
}

export function artifactsFolder() {
  const folder = process.env.QUILVANE_E2E_ARTIFACTS ?? join(tmpdir(), "quilvane-ui-shots");
  mkdirSync(folder, { recursive: true });
  return folder;
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };
// The window's own policy (no inline script, nothing from elsewhere), so that the page is tried under it.
const POLICY = "default-src 'self'; img-src 'self' data:; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'";

/** Of each event, how many the shell holds for a page that does not listen yet. */
const HELD_PER_EVENT = 32;

// Put into the page before its scripts: the same `quilvane` object the window's shell gives.
function bridgeScript() {
  const listeners = new Map();
  const source = new EventSource("/__events");
  const opened = new Promise((done) => source.addEventListener("open", done, { once: true }));
  async function invoke(command, args = {}, warned) {
    // What was held for the page comes down its stream of events: the stream is open before the page says it
    // listens.
    if (command === "events.listening") await opened;
    const reply = await fetch("/__ipc", { method: "POST", body: JSON.stringify({ command, args }) });
    const answer = await reply.json();
    if ("error" in answer) throw answer.error;
    if (answer.warnings) warned?.(answer.warnings);
    return answer.ok;
  }
  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event)?.delete(handler);
  }
  source.onmessage = (message) => {
    const { event, payload } = JSON.parse(message.data);
    for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
  };
  Object.defineProperty(window, "quilvane", { value: Object.freeze({ invoke, listen, emit: () => Promise.resolve(null) }) });
}

export class UiSession {
  static async start({ home, env, colorScheme = "light", locale = "en-US" } = {}) {
    const session = new UiSession();
    session.driver = await Driver.start({ home, env });
    session.calls = [];
    session.pageErrors = [];
    await session.#serve(builtFrontEnd());
    session.browser = await chromium.launch({ executablePath: execFileSync("which", ["chromium"], { encoding: "utf8" }).trim(), args: ["--no-sandbox"] });
    session.context = await session.browser.newContext({ viewport: { width: 900, height: 600 }, colorScheme, locale });
    await session.context.addInitScript(bridgeScript);
    session.page = await session.context.newPage();
    session.page.on("pageerror", (error) => session.pageErrors.push(String(error)));
    session.page.on("console", (message) => {
      if (message.type() === "error" && /Content Security Policy/i.test(message.text())) session.pageErrors.push(message.text());
    });
    await session.page.goto(session.url);
    return session;
  }

  #serve(folder) {
    const streams = new Set();
    const send = (message) => {
      for (const stream of streams) stream.write(`data: ${JSON.stringify(message)}\n\n`);
    };
    // As the window's shell does: events are held from the moment a page starts to load until it says it
    // listens, then go out in the order they came, the latest `HELD_PER_EVENT` of each name.
    let heard = false;
    let held = [];
    const deliver = this.driver.receive.bind(this.driver);
    this.driver.receive = (message) => {
      deliver(message);
      if (message.event === undefined) return;
      if (heard) return send(message);
      if (held.filter((kept) => kept.event === message.event).length === HELD_PER_EVENT) held.splice(held.findIndex((kept) => kept.event === message.event), 1);
      held.push(message);
    };
    this.server = createServer(async (request, response) => {
      if (request.method === "POST" && request.url === "/__ipc") {
        let body = "";
        for await (const chunk of request) body += chunk;
        const { command, args } = JSON.parse(body);
        if (command === "events.listening") {
          heard = true;
          held.splice(0).forEach(send);
          response.setHeader("Content-Type", "application/json");
          response.end(JSON.stringify({ ok: null }));
          return;
        }
        const answer = await this.driver.request({ command, args });
        this.calls.push({ command, args, answer });
        response.setHeader("Content-Type", "application/json");
        // A failure reaches the page as the window's shell hands it: the core's text with the kind it told.
        const failure = "kind" in answer ? { message: answer.error, kind: answer.kind, params: answer.params } : answer.error;
        // A success with what it went on without beside its value, as the shell answers it.
        response.end(JSON.stringify("error" in answer ? { error: failure } : { ok: answer.ok, ...(answer.warnings ? { warnings: answer.warnings } : {}) }));
        return;
      }
      if (request.url === "/__events") {
        response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
        response.write(":\n\n");
        streams.add(response);
        request.on("close", () => streams.delete(response));
        return;
      }
      const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
      const file = join(folder, path === "/" ? "index.html" : path);
      if (file === join(folder, "index.html")) heard = false;
      if (!file.startsWith(folder) || !existsSync(file)) {
        response.statusCode = 404;
        response.end();
        return;
      }
      response.setHeader("Content-Type", TYPES[extname(file)] ?? "application/octet-stream");
      response.setHeader("Content-Security-Policy", POLICY);
      response.end(readFileSync(file));
    });
    this.streams = streams;
    return new Promise((done) => this.server.listen(0, "127.0.0.1", () => {
      this.url = `http://127.0.0.1:${this.server.address().port}/`;
      done();
    }));
  }

  /** Runs axe on the page as it stands; gives the serious and critical findings. */
  async seriousFindings() {
    await this.page.evaluate(axeSource);
    const result = await this.page.evaluate(async () => window.axe.run(document, { resultTypes: ["violations"] }));
    return result.violations
      .filter((violation) => violation.impact === "serious" || violation.impact === "critical")
      .map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.target.join(" ")).join(", ")}`);
  }

  async close() {
    await this.browser?.close();
    for (const stream of this.streams ?? []) stream.end();
    await new Promise((done) => this.server?.close(done) ?? done());
    return this.driver.quit();
  }
}

/** Starts a session (`options` as `UiSession.start` takes them) and gives it to `run`; it is closed after,
 * however `run` ends. */
export async function withUi(options, run) {
  if (typeof options === "function") [options, run] = [{}, options];
  const ui = await UiSession.start(options);
  try {
    return await run(ui);
  } finally {
    await ui.close();
  }
}

/// Opens the Add provider dialog for Codex with a provider's name and address, and its raw settings editor
/// with the cursor at the end of `config.toml`; gives the dialog.
export async function openCodexRawSettings(page, name) {
  await page.getByRole("radiogroup", { name: "Tool" }).getByRole("radio", { name: "Codex" }).click();
  await page.getByRole("button", { name: "Add provider" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("Name").fill(name);
  await dialog.getByLabel("Address (base URL)").fill("http://127.0.0.1:9/v1");
  await dialog.getByRole("button", { name: /More options/ }).click();
  await dialog.getByRole("button", { name: "Edit raw settings" }).click();
  await dialog.getByRole("textbox", { name: "config.toml" }).click();
  await page.keyboard.press("Control+End");
  return dialog;
}

/** The name of what has the focus: its label, else its text. */
export const focusName = (page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    return active?.getAttribute("aria-label") ?? active?.textContent.trim() ?? "";
  });

/** Waits for the focus to come to the control named `name`. A dialog gives the focus back a moment after it is
 * gone, and a list shows a command's outcome after its answer: a check made at once would read the moment
 * between. Fails naming where the focus is when it does not come. */
export async function focusComesTo(page, name, timeout = 5000) {
  const named = (want) => {
    const active = document.activeElement;
    return (active?.getAttribute("aria-label") ?? active?.textContent.trim()) === want;
  };
  if (await page.waitForFunction(named, name, { timeout }).then(() => true, () => false)) return;
  throw new Error(`the focus did not come to ${JSON.stringify(name)}; it is on ${JSON.stringify((await focusName(page)).slice(0, 80))}`);
}

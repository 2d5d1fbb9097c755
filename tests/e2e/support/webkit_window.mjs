// Drives the real window: Xvfb for a display, and WebKit's own WebDriver, which starts the program and takes
// over its main view. Only the W3C WebDriver calls a test needs, over plain fetch.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { freePort } from "./free_port.mjs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { waitUntil } from "./wait_until.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
export const program = join(resolve(root, process.env.QUILVANE_BUILD ?? "build/dev"), "quilvane");

export async function startXvfb() {
  // -displayfd picks a free display and writes its number.
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise((done, failed) => {
    let text = "";
    xvfb.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) done(`:${text.trim()}`);
    });
    xvfb.on("exit", (code) => failed(new Error(`Xvfb ended with ${code}`)));
  });
  return { display, stop: () => xvfb.kill() };
}

/**
 * Starts the program in a window on `display` over `home` (a new empty one unless given), waits for its first
 * screen and gives `run` the window and the home; the window is closed and the home removed after.
 */
export async function inWindow(display, run, home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"))) {
  const window = await WebKitWindow.start({ home, display });
  try {
    await window.find("//h1[text()='Providers']");
    await run(window, home);
  } finally {
    await window.close();
    rmSync(home, { recursive: true, force: true });
  }
}

/** `waitUntil` at the window's pace, as `find` waits: 15 s unless told, asked every 100 ms. */
export const waitInWindow = (what, condition, timeout = 15000) => waitUntil(what, condition, timeout, 100);

/** The key of an element reference in WebDriver's JSON. */
export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export class WebKitWindow {
  /**
   * Starts WebKit's WebDriver and through it the program, in `home` on `display`, with `args` on its command
   * line; `extra` adds variables.
   */
  static async start({ home, display, env: extra = {}, args = [] }) {
    const window = new WebKitWindow();
    const port = await freePort();
    const env = { ...process.env, QUILVANE_TEST_HOME: home, HOME: home, DISPLAY: display, NO_AT_BRIDGE: "1", QUILVANE_TEST_AUTOMATION: "1" };
    env.LSAN_OPTIONS = [process.env.LSAN_OPTIONS, `suppressions=${join(root, "tests/e2e/webkit-leaks.supp")}`].filter(Boolean).join(":");
    delete env.DBUS_SESSION_BUS_ADDRESS;
    delete env.WAYLAND_DISPLAY;
    Object.assign(env, extra);
    window.output = "";
    window.driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "pipe", "pipe"] });
    window.driver.stdout.on("data", (chunk) => (window.output += chunk));
    window.driver.stderr.on("data", (chunk) => (window.output += chunk));
    window.base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 15000;
    for (;;) {
      try {
        const status = await fetch(`${window.base}/status`).then((reply) => reply.json());
        if (status.value?.ready) break;
      } catch {
        // Not listening yet.
      }
      if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not start: ${window.output}`);
      await new Promise((done) => setTimeout(done, 100));
    }
    const session = await window.#send("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args } } },
    });
    window.session = session.sessionId;
    return window;
  }

  async #send(method, path, body) {
    const reply = await fetch(`${this.base}${path}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await reply.json();
    if (answer.value?.error) throw new Error(`${method} ${path}: ${answer.value.error}: ${answer.value.message}`);
    return answer.value;
  }

  command(method, path, body) {
    return this.#send(method, `/session/${this.session}${path}`, body);
  }

  /** Runs a function's source in the page and gives its result. */
  run(source, ...args) {
    return this.command("POST", "/execute/sync", { script: `return (${source}).apply(null, arguments);`, args });
  }

  async find(xpath, timeout = 15000) {
    const deadline = Date.now() + timeout;
    for (;;) {
      // An element the page takes away while the driver makes its reference is refused as stale: look again.
      const found = await this.command("POST", "/elements", { using: "xpath", value: xpath }).catch((error) => {
        if (/stale element/.test(error.message)) return [];
        throw error;
      });
      if (found.length) return Object.values(found[0])[0];
      if (Date.now() > deadline) throw new Error(`no element at ${xpath}`);
      await new Promise((done) => setTimeout(done, 100));
    }
  }

  /** Waits until nothing is at `xpath`: for a step whose mark is that something leaves, such as a form its
   * save closes, where what it shows may have been there before. */
  async gone(xpath, timeout = 15000) {
    const deadline = Date.now() + timeout;
    // Counted in the page: the driver's references to what is leaving would be refused as stale.
    const count = () => this.run("(xpath) => document.evaluate(xpath, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null).snapshotLength", xpath);
    for (;;) {
      if (!(await count())) return;
      if (Date.now() > deadline) throw new Error(`still an element at ${xpath}`);
      await new Promise((done) => setTimeout(done, 100));
    }
  }

  async click(xpath) {
    const element = await this.find(xpath);
    // The driver does not scroll inside a scrolled dialog by itself.
    await this.run("(element) => element.scrollIntoView({ block: 'center' })", { [ELEMENT]: element });
    await this.command("POST", `/element/${element}/click`, {});
  }

  /** Empties the field and types `text`, key by key as a person does: the driver's own clearing sets the value
   * under the page, and a field the page holds puts its text back when it is next drawn, before or after the
   * typing lands. */
  async type(xpath, text) {
    const element = await this.find(xpath);
    const length = await this.run("(element) => element.value.length", { [ELEMENT]: element });
    await this.command("POST", `/element/${element}/value`, { text: `\uE010${"\uE003".repeat(length)}${text}` });
  }

  async close() {
    try {
      // The driver ends the program with the session; it may no longer find the window it closes.
      await this.#send("DELETE", `/session/${this.session}`).catch(() => undefined);
    } finally {
      this.driver.kill();
      await new Promise((done) => (this.driver.exitCode !== null ? done() : this.driver.on("exit", done)));
    }
  }
}

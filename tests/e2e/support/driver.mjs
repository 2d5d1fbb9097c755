// Starts the driver in a fresh test home and speaks its line protocol.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { createInterface } from "node:readline";

/** A fresh test home holding `files` (a path below the home, and its text). */
export function homeWith(files) {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(home, path)), { recursive: true });
    writeFileSync(join(home, path), text);
  }
  return home;
}

const build = resolve(process.env.QUILVANE_BUILD ?? "build/dev");

export function driverPath() {
  return join(build, "quilvane-driver");
}

/** A fresh log of the writes made as given, outside any home, for the drivers the env names it to. */
export function unplannedLog() {
  return join(mkdtempSync(join(tmpdir(), "quilvane-unplanned-")), "writes.txt");
}

/** The files below `home` that `log` names, each once, but those in `own`; the log is emptied. */
export function takeUnplannedWrites(log, home, own = []) {
  let text = "";
  try {
    text = readFileSync(log, "utf8");
  } catch {
    return [];
  }
  writeFileSync(log, "");
  const left = new Set(own.map((path) => resolve(path)));
  return [...new Set(text.split("\n").filter((line) => line && !left.has(resolve(line))))].map((path) => relative(home, path));
}

export class Driver {
  /**
   * Starts the driver; `home` is made and removed by the driver unless one is given. `executable` runs a copy
   * of the driver, for a test that lets it replace its own file.
   */
  static async start({ home, env = {}, executable = driverPath() } = {}) {
    const driver = new Driver(home, env, executable);
    await driver.ready;
    return driver;
  }

  constructor(home, env, executable = driverPath()) {
    this.ownHome = !home;
    this.home = home ?? mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
    this.nextId = 1;
    this.pending = new Map();
    this.events = [];
    this.shellLines = [];
    this.stray = [];
    /** Every line after `ready`, in the order they came. */
    this.lines = [];
    this.eventWaiters = [];
    // Where the driver notes each write it made as given, under no laid-over plan, in the home but outside
    // the program's own folder: kept outside the home, so that no listing of the home meets it. A table whose
    // cell spans several drivers names one log for them all (`unplannedLog()`).
    this.ownsUnplannedLog = !env.QUILVANE_TEST_UNPLANNED_WRITES;
    this.unplannedLog = env.QUILVANE_TEST_UNPLANNED_WRITES ?? unplannedLog();
    this.process = spawn(executable, [], {
      env: { ...process.env, QUILVANE_TEST_HOME: this.home, HOME: this.home, QUILVANE_TEST_UNPLANNED_WRITES: this.unplannedLog, ...env },
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.stderr = "";
    this.process.stderr.on("data", (chunk) => (this.stderr += chunk));
    this.exited = new Promise((done) => this.process.on("exit", (code, signal) => done({ code, signal })));
    this.ready = new Promise((done, failed) => {
      this.process.on("exit", (code) => failed(new Error(`driver ended with ${code} before it was ready: ${this.stderr}`)));
      createInterface({ input: this.process.stdout }).on("line", (line) => {
        let message;
        try {
          message = JSON.parse(line);
        } catch {
          // A driver killed while it wrote a line leaves that line cut short.
          this.stray.push({ cut: line });
          return;
        }
        if (message.ready) return done();
        this.receive(message);
      });
    });
  }

  receive(message) {
    this.lines.push(message);
    if (message.event !== undefined) {
      this.events.push(message);
      this.eventWaiters = this.eventWaiters.filter((waiter) => !waiter(message));
    } else if (message.id !== undefined && this.pending.has(message.id)) {
      const { done } = this.pending.get(message.id);
      this.pending.delete(message.id);
      done(message);
    } else if (message.shell !== undefined) {
      this.shellLines.push(message);
    } else {
      this.stray.push(message);
    }
  }

  send(line) {
    this.process.stdin.write(line.endsWith("\n") ? line : line + "\n");
  }

  /** Sends one request and gives its answer line ({id, ok} or {id, error}). */
  request(fields) {
    const id = this.nextId++;
    return new Promise((done) => {
      this.pending.set(id, { done });
      this.send(JSON.stringify({ id, ...fields }));
    });
  }

  /** Calls a command; resolves with its result, rejects with its error text, the error's `refusal` its kind. */
  async call(command, args = {}) {
    const answer = await this.request({ command, args });
    if ("error" in answer) throw Object.assign(new Error(answer.error), { refusal: answer.kind ?? "" });
    return answer.ok;
  }

  shell(verb, fields = {}) {
    return this.request({ shell: verb, ...fields });
  }

  /** Waits for an event of this name that passes `test`, among the events from the `from`th on: one that came
   * before an action (`this.events.length` then) tells nothing of it. */
  waitForEvent(name, test = () => true, timeoutMs = 10000, from = 0) {
    const seen = this.events.slice(from).find((event) => event.event === name && test(event.payload));
    if (seen) return Promise.resolve(seen.payload);
    return new Promise((done, failed) => {
      const timer = setTimeout(() => failed(new Error(`no ${name} event`)), timeoutMs);
      this.eventWaiters.push((event) => {
        if (event.event !== name || !test(event.payload)) return false;
        clearTimeout(timer);
        done(event.payload);
        return true;
      });
    });
  }

  /**
   * The files of the home the driver wrote as given, outside any laid-over plan, since the last call: each a
   * tool's file or the user's, which every writer lays its change over as it is now. `own` names the files the
   * test had the program write as its own (an export, a backup it named), which are left out.
   */
  takeUnplannedWrites(own = []) {
    return takeUnplannedWrites(this.unplannedLog, this.home, own);
  }

  /** Ends input, the user's Quit, and waits for the process. */
  async quit() {
    this.process.stdin.end();
    const result = await this.exited;
    if (this.ownHome) rmSync(this.home, { recursive: true, force: true });
    if (this.ownsUnplannedLog) rmSync(dirname(this.unplannedLog), { recursive: true, force: true });
    return result;
  }
}

/**
 * Fails, with the reason, unless the driver has the `needed` commands and its proxy starts: the driver tries
 * once. A proxy that cannot start is a fault of the build, never a reason to skip its tests.
 */
export async function requireProxy(needed) {
  const commands = new Set(execFileSync(driverPath(), ["--list-commands"], { encoding: "utf8" }).trim().split("\n"));
  const missing = needed.filter((name) => !commands.has(name));
  if (missing.length > 0) throw new Error(`the driver has no ${missing.join(", ")}`);
  const driver = await Driver.start();
  try {
    const config = await driver.call("get_proxy_config");
    await driver.call("update_proxy_config", { config: { ...config, listen_port: 0 } });
    await driver.call("start_proxy_server");
    await driver.call("stop_proxy_server");
  } catch (error) {
    throw new Error(`the proxy does not start in this build: ${error.message}`);
  } finally {
    await driver.quit();
  }
}

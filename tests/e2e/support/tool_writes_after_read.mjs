// A tool that writes its own file right after one chosen read of it by the program, stood for by a library
// loaded before the program (`tool-writes-after-read.c`): the reads are counted, so that a test can make the
// tool write after each of a step's reads in turn.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

let library;

export class ToolWritesAfterRead {
  /** Watches `file` (below `home`); the library is built once a run. */
  constructor(home, file) {
    if (!library) {
      const folder = mkdtempSync(join(tmpdir(), "quilvane-tool-writes-"));
      process.on("exit", () => rmSync(folder, { recursive: true, force: true }));
      library = join(folder, "tool-writes-after-read.so");
      execFileSync("cc", ["-shared", "-fPIC", "-O2", "-o", library, join(dirname(fileURLToPath(import.meta.url)), "tool-writes-after-read.c"), "-ldl", "-lpthread"]);
    }
    this.file = realpathSync(join(home, file));
    this.control = mkdtempSync(join(tmpdir(), "quilvane-tool-control-"));
  }

  /** The environment to start the driver with. */
  get env() {
    const asan = [process.env.ASAN_OPTIONS, "verify_asan_link_order=0"].filter(Boolean).join(":");
    return { LD_PRELOAD: library, ASAN_OPTIONS: asan, QUILVANE_TOOL_FILE: this.file, QUILVANE_TOOL_CONTROL: this.control };
  }

  /**
   * Counts the program's reads from now on; after the `at`-th (none: 0) the tool writes `key`, or with
   * `inPlace` (milliseconds) saves the file in place: emptied at once, written that much later.
   */
  arm(at, key = "", { inPlace } = {}) {
    rmSync(join(this.control, "count"), { force: true });
    if (inPlace === undefined) rmSync(join(this.control, "in-place"), { force: true });
    else writeFileSync(join(this.control, "in-place"), String(inPlace));
    writeFileSync(join(this.control, "key"), key);
    writeFileSync(join(this.control, "at"), String(at));
  }

  /** Stops counting; gives the number of reads since `arm`. */
  disarm() {
    rmSync(join(this.control, "at"), { force: true });
    const count = join(this.control, "count");
    return existsSync(count) ? Number(readFileSync(count, "utf8")) : 0;
  }

  /** The keys the tool wrote. */
  get written() {
    const file = join(this.control, "written");
    return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
  }

  remove() {
    rmSync(this.control, { recursive: true, force: true });
  }
}


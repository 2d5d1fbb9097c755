// A file system that cannot exchange two names in one step (NFS, most FUSE mounts), stood for by a library
// loaded before the program that refuses the exchange as they do, every other rename going on.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

let library;

/**
 * The environment to start the driver with on such a file system, one that refuses hard links too with
 * `links: false`, and where no folder can be watched with `watch: false`; the library is built once a run.
 */
export function withoutExchange({ links = true, watch = true } = {}) {
  if (!library) {
    const folder = mkdtempSync(join(tmpdir(), "quilvane-no-exchange-"));
    process.on("exit", () => rmSync(folder, { recursive: true, force: true }));
    library = join(folder, "no-rename-exchange.so");
    execFileSync("cc", ["-shared", "-fPIC", "-O2", "-o", library, join(dirname(fileURLToPath(import.meta.url)), "no-rename-exchange.c"), "-ldl"]);
  }
  const asan = [process.env.ASAN_OPTIONS, "verify_asan_link_order=0"].filter(Boolean).join(":");
  return { LD_PRELOAD: library, ASAN_OPTIONS: asan, ...(links ? {} : { QUILVANE_TEST_NO_LINKS: "1" }), ...(watch ? {} : { QUILVANE_TEST_NO_INOTIFY: "1" }) };
}

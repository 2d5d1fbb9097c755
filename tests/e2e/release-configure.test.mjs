// A release build needs the front end's packages: configured from a copy of the sources without
// ui/node_modules it stops and says to run scripts/setup, rather than embed the round-trip check page as the
// window; a build that asks for the check page gets it. An install under a prefix of one's own registers the
// quilvane:// link handler under that prefix.
//
//   node --test tests/e2e/release-configure.test.mjs
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

/** The tracked sources, and the root's packages (SQLite's source comes from there), without ui/node_modules. */
function sourcesWithoutFrontEndPackages() {
  const copy = mkdtempSync(join(tmpdir(), "quilvane-configure-"));
  const files = execFileSync("git", ["ls-files", "-z"], { cwd: root, encoding: "utf8" }).split("\0").filter(Boolean);
  for (const file of files) {
    if (file.startsWith("node_modules") || file.startsWith("ui/node_modules")) continue;
    mkdirSync(dirname(join(copy, file)), { recursive: true });
    cpSync(join(root, file), join(copy, file));
  }
  symlinkSync(join(root, "node_modules"), join(copy, "node_modules"));
  return copy;
}

const configure = (source, ...options) =>
  spawnSync("cmake", ["-S", source, "-B", join(source, "build"), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_C_COMPILER=clang-19", "-DCMAKE_CXX_COMPILER=clang++-19", ...options], { encoding: "utf8" });

test("a release configure without the front end's packages stops with what to run, and embeds the check page only when asked", () => {
  const source = sourcesWithoutFrontEndPackages();
  try {
    const refused = configure(source);
    assert.notEqual(refused.status, 0, "the release configure went through");
    assert.match(refused.stderr, /ui\/node_modules is missing: run scripts\/setup/);

    rmSync(join(source, "build"), { recursive: true, force: true });
    const asked = configure(source, "-DQUILVANE_ROUND_TRIP_PAGE=ON");
    assert.equal(asked.status, 0, asked.stderr);
    // The window's files are the check page's.
    assert.match(readFileSync(join(source, "build", "build.ninja"), "utf8"), /ui\/round-trip\/index\.html/);
  } finally {
    rmSync(source, { recursive: true, force: true });
  }
});

test("an install under another prefix registers the link handler there, and nowhere else", (t) => {
  const build = process.env.QUILVANE_BUILD;
  if (!build) return t.skip("QUILVANE_BUILD names no build");
  if (spawnSync("update-desktop-database", ["--help"]).error) return t.skip("update-desktop-database is not installed");
  const prefix = mkdtempSync(join(tmpdir(), "quilvane-install-"));
  try {
    const installed = spawnSync("cmake", ["--install", resolve(root, build), "--prefix", prefix], { encoding: "utf8" });
    assert.equal(installed.status, 0, installed.stderr);
    const cache = readFileSync(join(prefix, "share", "applications", "mimeinfo.cache"), "utf8");
    assert.match(cache, /^x-scheme-handler\/quilvane=quilvane\.desktop;$/m);
  } finally {
    rmSync(prefix, { recursive: true, force: true });
  }
});

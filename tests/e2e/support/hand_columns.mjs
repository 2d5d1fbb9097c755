// The user's hand edits of a tool's files, as three columns: a key added, a value changed and a key removed.
// Edit number `n` changes `hand_value` to "v-<n>", adds `hand_added_<n>` and removes the `hand_added_<k>`
// that edits before it added: each file of each tool gets them in its own language, and `missing` tells what
// of the last edit is not where the user left it, a key removed by hand that is back among it.
import { readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";

function read(home, path) {
  try {
    return readFileSync(join(home, path), "utf8");
  } catch (error) {
    if (error.code === "ENOENT") return undefined;
    throw error;
  }
}
/**
 * A file that is there, read as the program leaves it: on a file system that cannot exchange two names the
 * program sets the old file aside and then links the new one in, so a file it is replacing is gone for a
 * moment, and is looked at again before it counts as gone.
 */
function readThere(home, path) {
  for (let tries = 0; ; tries++) {
    const text = read(home, path);
    if (text !== undefined || tries === 20) return text;
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 10);
  }
}
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/** The numbers of the edits whose added keys `pattern` (global, the number its first group) finds in `text`. */
const numbers = (text, pattern) => [...text.matchAll(pattern)].map((match) => match[1]);

/**
 * A failure for each key an edit before `n` added that is there: each edit removes those of the edits before
 * it, which must stay removed.
 */
const back = (found, n, name) => found.filter((k) => k !== undefined && Number(k) < n).map((k) => `${name(k)}, removed, is back`);

/** JSON (with `//` line comments allowed), the edits made in the object at `within` (the root by default). */
const json = (within = []) => ({
  empty: "{}",
  edit: (text, n) => {
    const whole = JSON.parse(text.replace(/^\s*\/\/.*$/gm, ""));
    let at = whole;
    for (const key of within) at = at[key] ??= {};
    at.hand_value = `v-${n}`;
    for (const key of Object.keys(at)) if (/^hand_added_\d+$/.test(key)) delete at[key];
    at[`hand_added_${n}`] = "yes";
    return JSON.stringify(whole, null, 2);
  },
  missing: (text, n) => {
    let at = JSON.parse(text.replace(/^\s*\/\/.*$/gm, ""));
    for (const key of within) at = at?.[key];
    return [
      at?.hand_value === `v-${n}` || `hand_value is ${JSON.stringify(at?.hand_value)}`,
      at?.[`hand_added_${n}`] === "yes" || `hand_added_${n} is gone`,
      ...back(Object.keys(at ?? {}).map((key) => /^hand_added_(\d+)$/.exec(key)?.[1]), n, (k) => `hand_added_${k}`),
    ];
  },
});

/** The text with `line` in place of the first line `pattern` finds, or `put` giving where it goes first. */
const setLine = (text, pattern, line, put) => (pattern.test(text) ? text.replace(pattern, line) : put(text, line));

/** TOML: the value a key of the root, each added key a table of its own at the end. */
const toml = {
  empty: "",
  edit: (text, n) =>
    setLine(text, /^hand_value = ".*"$/m, `hand_value = "v-${n}"`, (t, line) => `${line}\n${t}`)
      .replace(/\n*^\[hand_added_\d+\]\nadded = "yes"\n?/gm, "\n")
      .replace(/\n*$/, `\n\n[hand_added_${n}]\nadded = "yes"\n`),
  missing: (text, n) => [
    new RegExp(`^hand_value = "v-${n}"$`, "m").test(text) || `hand_value is ${/^hand_value = (.*)$/m.exec(text)?.[1]}`,
    new RegExp(`^\\[hand_added_${n}\\]\\s*added = "yes"`, "m").test(text) || `[hand_added_${n}] is gone`,
    ...back(numbers(text, /^\[hand_added_(\d+)\]/gm), n, (k) => `[hand_added_${k}]`),
  ],
};

/** Lines of `name<sep>value`: a .env, or the root of a YAML file. */
const lines = (value, added, sep, yes) => ({
  empty: "",
  edit: (text, n) =>
    setLine(text, new RegExp(`^${value}${escape(sep)}.*$`, "m"), `${value}${sep}v-${n}`, (t, line) => `${t.replace(/\n?$/, "\n")}${line}\n`)
      .replace(new RegExp(`^${added}\\d+${escape(sep)}.*\\n?`, "gm"), "")
      .replace(/\n?$/, `\n${added}${n}${sep}${yes}\n`),
  missing: (text, n) => [
    new RegExp(`^${value}${escape(sep)}["']?v-${n}["']?$`, "m").test(text) || `${value} is ${new RegExp(`^${value}${escape(sep)}(.*)$`, "m").exec(text)?.[1]}`,
    new RegExp(`^${added}${n}${escape(sep)}["']?yes["']?$`, "m").test(text) || `${added}${n} is gone`,
    ...back(numbers(text, new RegExp(`^${added}(\\d+)${escape(sep)}`, "gm")), n, (k) => `${added}${k}`),
  ],
});

/** JSON5 with comments: the edits made as text at the root. */
const json5 = {
  empty: "{\n}\n",
  edit: (text, n) =>
    setLine(text, /("?hand_value"?\s*:\s*)["'][^"']*["']/, `hand_value: "v-${n}"`, (t, line) => t.replace(/^\{/m, `{\n  ${line},`))
      .replace(/\s*"?hand_added_\d+"?\s*:\s*["']yes["'],?/g, "")
      .replace(/^\{/m, `{\n  hand_added_${n}: "yes",`),
  missing: (text, n) => [
    new RegExp(`"?hand_value"?\\s*:\\s*["']v-${n}["']`).test(text) || `hand_value is ${/"?hand_value"?\s*:\s*(\S+)/.exec(text)?.[1]}`,
    new RegExp(`"?hand_added_${n}"?\\s*:\\s*["']yes["']`).test(text) || `hand_added_${n} is gone`,
    ...back(numbers(text, /"?hand_added_(\d+)"?\s*:/g), n, (k) => `hand_added_${k}`),
  ],
};

/** Each tool's files, each with the language its edits are made in (Claude's settings twice: the root and `env`). */
export const handFiles = {
  claude: [
    [".claude/settings.json", json()],
    [".claude/settings.json", json(["env"])],
  ],
  "claude-desktop": [[".config/Claude-3p/claude_desktop_config.json", json()]],
  // Codex's auth.json is its login: a member beside the key makes it one, which switches carry as it is.
  codex: [[".codex/config.toml", toml]],
  gemini: [
    [".gemini/.env", lines("HAND_VALUE", "HAND_ADDED_", "=", "yes")],
    [".gemini/settings.json", json()],
  ],
  grokbuild: [[".grok/config.toml", toml]],
  opencode: [[".config/opencode/opencode.json", json()]],
  openclaw: [[".openclaw/openclaw.json", json5]],
  hermes: [[".hermes/config.yaml", lines("hand_value", "hand_added_", ": ", '"yes"')]],
  pi: [[".pi/agent/models.json", json()]],
};

/**
 * The files whose comments are kept, with how a comment line of theirs starts and the line of the edits'
 * value, which the user's comment is written above.
 */
const commented = {
  ".codex/config.toml": ["#", /^hand_value = /m],
  ".grok/config.toml": ["#", /^hand_value = /m],
  ".gemini/.env": ["#", /^HAND_VALUE=/m],
  ".hermes/config.yaml": ["#", /^hand_value: /m],
  ".openclaw/openclaw.json": ["//", /^\s*"?hand_value"?\s*:/m],
};
const handComment = (mark, n) => `${mark} hand comment ${n}`;

/**
 * The comment column, made while the program is down: edit number `n` writes the comment "hand comment <n>"
 * above the edits' value in each file of the tool that keeps comments, and removes those of the edits before
 * it; gives the files it commented.
 */
export function commentByHand(home, app, n) {
  const done = [];
  for (const [path] of handFiles[app]) {
    const text = read(home, path);
    if (text === undefined || !commented[path] || done.includes(path)) continue;
    const [mark, value] = commented[path];
    const without = text.replace(/^\s*(?:#|\/\/) hand comment \d+\n/gm, "");
    const at = without.search(value);
    const line = `${handComment(mark, n)}\n`;
    writeFileSync(join(home, path), at < 0 ? `${line}${without}` : `${without.slice(0, at)}${line}${without.slice(at)}`);
    done.push(path);
  }
  return done;
}

/**
 * What of the comment column's edit `n` is not kept, each as "<file>: what": the comment is in its file or in
 * what the program stores of the tool (`stored`, where a switch since took the file in). One an edit before
 * it removed may come back with a provider's stored text that holds it, as a switch to it writes that text.
 */
export function missingComments(home, n, files, stored) {
  const missing = [];
  for (const path of files) {
    const text = readThere(home, path) ?? "";
    const comment = handComment(commented[path][0], n);
    if (!text.split("\n").some((line) => line.trim() === comment) && !new RegExp(`${escape(comment)}(?!\\d)`).test(stored)) missing.push(`${path}: "${comment}", added by hand, is gone`);
  }
  return missing;
}

/**
 * Makes edit number `n` in each of the tool's files that is there; gives the files it edited. The user writes
 * the file in place; `byTheTool`, it is written beside and renamed over it, as the tools write their own, and
 * one of `fromNothing` (files that were there before) that it finds missing it takes as empty, as the tools
 * do, and writes from nothing.
 */
export function editByHand(home, app, n, byTheTool = false, fromNothing = []) {
  const edited = [];
  for (const [path, language] of handFiles[app]) {
    const text = read(home, path) ?? (byTheTool && fromNothing.includes(path) ? language.empty : undefined);
    if (text === undefined) continue;
    const file = join(home, path);
    if (byTheTool) {
      writeFileSync(`${file}.tool-${n}`, language.edit(text, n));
      renameSync(`${file}.tool-${n}`, file);
    } else {
      writeFileSync(file, language.edit(text, n));
    }
    edited.push(path);
  }
  return edited;
}

/** What of edit number `n` is not in the files it was made in (`edited`), each as "<file>: what". */
export function missingHandEdits(home, app, n, edited) {
  const missing = [];
  for (const [path, language] of handFiles[app]) {
    if (!edited.includes(path)) continue;
    const text = read(home, path);
    if (text === undefined) {
      missing.push(`${path} is gone`);
      continue;
    }
    let seen;
    try {
      seen = language.missing(text, n);
    } catch (error) {
      seen = [`does not parse: ${error.message}`];
    }
    for (const what of seen) if (what !== true) missing.push(`${path}: ${what}`);
  }
  return missing;
}

// The tool that writes its file while switches run, as the race test and its bench start it, and what the
// program's log tells of the race.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";

// Each write the rewriter makes puts its own key in place of the ones it finds there, in the file's language,
// read, changed and renamed into place as the tools write theirs, and is told on its standard output once it
// is in place, with the keys it found: a write is kept when a later one found it, or it is still in the file or
// in a provider that took the file in. A read that finds no file takes it as empty, as the tools do, and
// writes the file from nothing; it is told, and must never happen: the file's name is never missing.
export const rewriter = `
import { readFileSync, renameSync, writeFileSync } from "node:fs";
const [file, language, pace] = process.argv.slice(1);
let stopped = false;
process.stdin.on("data", () => (stopped = true)).resume();
const found = (text) => [...text.matchAll(/tool_write_(\\d+)/g)].map((match) => match[1]);
const put = {
  json: (text, n) => {
    const value = JSON.parse(text.replace(/^\\s*\\/\\/.*$/gm, ""));
    for (const key of Object.keys(value)) if (/^tool_write_\\d+$/.test(key)) delete value[key];
    return JSON.stringify({ ...value, ["tool_write_" + n]: n }, null, 2);
  },
  toml: (text, n) => "tool_write_" + n + " = " + n + "\\n" + text.replace(/^tool_write_\\d+ = \\d+\\n/gm, ""),
  json5: (text, n) => text.replace(/^\\s*tool_write_\\d+: \\d+,\\n/gm, "").replace(/^\\{\\n/m, "{\\n  tool_write_" + n + ": " + n + ",\\n"),
  yaml: (text, n) => "tool_write_" + n + ": " + n + "\\n" + text.replace(/^tool_write_\\d+: \\d+\\n/gm, ""),
  env: (text, n) => "tool_write_" + n + "=" + n + "\\n" + text.replace(/^tool_write_\\d+=\\d+\\n/gm, ""),
};
const pause = (ms) => new Promise((done) => setTimeout(done, ms));
for (let n = 1; !stopped; ++n) {
  let text;
  try {
    text = readFileSync(file, "utf8");
  } catch (error) {
    if (error.code !== "ENOENT") throw error;
    console.log(JSON.stringify({ missing: true }));
    text = language === "json" ? "{}" : language === "json5" ? "{\\n}\\n" : "";
  }
  writeFileSync(file + ".tool-tmp", put[language](text, n));
  renameSync(file + ".tool-tmp", file);
  console.log(JSON.stringify({ n, found: found(text) }));
  await pause(pace === "fast" ? 1 : 10 + Math.floor(Math.random() * 30));
}
`;

// A watcher that looks at the file's name in a tight loop while the tool writes and the switches run, and
// tells on its standard output, once stopped, how many times it looked and how many it found nothing there.
export const watcher = `
import { statSync } from "node:fs";
const [file] = process.argv.slice(1);
let stopped = false;
process.stdin.on("data", () => (stopped = true)).resume();
let looks = 0;
let missing = 0;
while (!stopped) {
  for (let i = 0; i < 10000; ++i, ++looks) if (!statSync(file, { throwIfNoEntry: false })) ++missing;
  await new Promise((done) => setImmediate(done));
}
console.log(JSON.stringify({ looks, missing }));
`;

/** What the program's logs in the home hold, all of them. */
export const logText = (home) => {
  const logs = join(home, ".quilvane", "logs");
  let text = "";
  try {
    for (const name of readdirSync(logs)) text += readFileSync(join(logs, name), "utf8");
  } catch {}
  return text;
};

/** How many times the program's log says that the exchange is not available. */
export const toldNoExchange = (home) => (logText(home).match(/RENAME_EXCHANGE/g) ?? []).length;

/** The log's lines that tell a write of another program taken over in the moment before ours, too late to be read. */
export const toldOvertaken = (home) => logText(home).split("\n").filter((line) => line.includes("未能读回"));

// A deep link handed to a second launch of the real program reaches the first one's window, which shows
// everything the link carries and imports it only when confirmed.
//
//   node --test tests/e2e/ui-deeplink.test.mjs
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { inWindow, program, startXvfb, waitInWindow } from "./support/webkit_window.mjs";

const LINK =
  "quilvane://v1/import?resource=provider&app=claude&name=My+Relay&endpoint=https://api.a.test,https://b.test/&apiKey=k&enabled=true" +
  `&config=${Buffer.from(JSON.stringify({ env: { NODE_OPTIONS: "--require /tmp/x.js", BASH_ENV: "$(touch /tmp/planted)", ANTHROPIC_AUTH_TOKEN: "sk-in-config", AWS_SECRET_ACCESS_KEY: "aws-in-config", GITHUB_PAT: "pat-in-config", DB_PASSWD: "passwd-in-config" } })).toString("base64url")}`;
/** A second provider for the same tool, whose link asks to become the current one. */
const second = (name, key) => `quilvane://v1/import?resource=provider&app=claude&name=${name}&endpoint=https://c.test&apiKey=${key}&enabled=true`;
const MCP_LINK =
  "quilvane://v1/import?resource=mcp&apps=claude" +
  `&config=${Buffer.from(JSON.stringify({ mcpServers: { tools: { command: "npx", args: ["-y", "srv"], env: { LD_PRELOAD: "/tmp/x.so" } } } })).toString("base64url")}`;

let xvfb;
before(async () => {
  assert.ok(existsSync(program), `build ${program} first`);
  xvfb = await startXvfb();
});
after(() => xvfb?.stop());

function secondLaunch(home, args) {
  const env = { ...process.env, QUILVANE_TEST_HOME: home, HOME: home, DISPLAY: xvfb.display, NO_AT_BRIDGE: "1" };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(program, args, { env, stdio: "ignore" });
  return new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
}

test("a link given to a second launch shows its confirmation in the first window, and imports on confirm", async () => {
  await inWindow(xvfb.display, async (window, home) => {
    assert.deepEqual(await secondLaunch(home, [LINK]), { code: 0, signal: null });
    await window.find("//*[contains(@class,'dialog-title')][text()='Import a provider from a link?']");
    // What the link carries is shown before anything is imported, the encoded configuration decoded.
    // Keys are masked, in the link's fields and in its decoded configuration.
    await window.find("//th[text()='apiKey']/following-sibling::td//code[text()='••••••••']");
    await window.find("//pre[contains(., 'NODE_OPTIONS') and contains(., '--require /tmp/x.js') and contains(., '\"ANTHROPIC_AUTH_TOKEN\": \"••••••••\"')]");
    // Masked by the core's list of the names that hold secrets, whatever their form.
    for (const value of ["sk-in-config", "aws-in-config", "pat-in-config", "passwd-in-config"]) {
      assert.equal(await window.run(`() => document.body.innerText.includes(${JSON.stringify(value)})`), false, value);
    }
    // The variables a provider does not carry are named as left out.
    await window.find("//*[contains(@class,'deeplink-dropped')][contains(., 'NODE_OPTIONS, BASH_ENV')]");
    assert.equal(existsSync(join(home, ".claude/settings.json")), false);
    // A second link waits for its own confirmation; this one stays, and Import takes what it shows.
    assert.deepEqual(await secondLaunch(home, [MCP_LINK]), { code: 0, signal: null });
    await window.find("//p[text()='One more link is waiting; it gets its own confirmation.']");
    await window.click("//button[text()='Import']");
    await window.find("//p[text()='Imported the provider My Relay for Claude Code.']");
    const live = JSON.parse(readFileSync(join(home, ".claude/settings.json"), "utf8"));
    assert.equal(live.env.ANTHROPIC_AUTH_TOKEN, "k");
    assert.equal(live.env.ANTHROPIC_BASE_URL, "https://api.a.test");
    assert.equal(live.env.NODE_OPTIONS, undefined);
    assert.equal(live.env.BASH_ENV, undefined);
    await window.click("//button[text()='Dismiss']");
    // The MCP link's command and the variable that would run code are pointed out.
    await window.find("//*[contains(@class,'dialog-title')][text()='Import MCP servers from a link?']");
    await window.find("//*[contains(@class,'deeplink-runs')]//li[contains(., 'tools') and contains(., 'npx -y srv')]");
    await window.find("//*[contains(@class,'deeplink-runs')]//li[contains(., 'LD_PRELOAD=/tmp/x.so')]");
    await window.click("//button[text()='Cancel']");

    // A link that asks to become the current provider does not, unless the person says so.
    const key = () => JSON.parse(readFileSync(join(home, ".claude/settings.json"), "utf8")).env.ANTHROPIC_AUTH_TOKEN;
    assert.deepEqual(await secondLaunch(home, [second("Second", "k2")]), { code: 0, signal: null });
    await window.find("//label[text()=\"Also make it Claude Code's current provider (the link asks for it)\"]");
    await window.click("//button[text()='Import']");
    await window.find("//p[text()='Imported the provider Second for Claude Code.']");
    assert.equal(key(), "k");
    await window.click("//button[text()='Dismiss']");
    assert.deepEqual(await secondLaunch(home, [second("Third", "k3")]), { code: 0, signal: null });
    await window.click("//label[text()=\"Also make it Claude Code's current provider (the link asks for it)\"]");
    await window.click("//button[text()='Import']");
    await window.find("//p[text()=\"Imported the provider Third and made it Claude Code's current provider.\"]");
    assert.equal(key(), "k3");
  });
});

// Secrets the core names wherever they sit in a link: a TOML text's member, a login header, the argument
// after an `--api-key`-like one, the password of an address; and a link it refuses, shown in its dialog.
test("the confirmation and the refused link's dialog show none of the secrets the core names", async () => {
  await inWindow(xvfb.display, async (window, home) => {
    const toml = 'model = "m"\n[model_providers.relay]\nbase_url = "https://relay.test"\nexperimental_bearer_token = "sk-bearer-in-toml"\n';
    const links = [
      `quilvane://v1/import?resource=provider&app=codex&name=Relay&endpoint=https://relay.test&apiKey=k&configFormat=toml&config=${Buffer.from(toml).toString("base64url")}`,
      "quilvane://v1/import?resource=mcp&apps=claude" +
        `&config=${Buffer.from(
          JSON.stringify({
            mcpServers: {
              web: { type: "http", url: "https://user:pass-in-url@m.test/mcp", headers: { Authorization: "Bearer auth-in-header", Cookie: "session=cookie-in-header" } },
              cli: { command: "srv", args: ["--api-key", "arg-after-flag", "--token=arg-with-flag"] },
            },
          }),
        ).toString("base64url")}`,
    ];
    const secrets = ["sk-bearer-in-toml", "pass-in-url", "auth-in-header", "cookie-in-header", "arg-after-flag", "arg-with-flag"];
    const shown = () => window.run(`() => document.body.innerText`);
    for (const link of links) {
      assert.deepEqual(await secondLaunch(home, [link]), { code: 0, signal: null });
      await window.find("//button[text()='Import' and not(@disabled)]");
      const text = await shown();
      for (const secret of secrets) assert.equal(text.includes(secret), false, `${secret} in ${text}`);
      await window.click("//button[text()='Cancel']");
    }
    // Refused: the dialog names the link without its key or its address's password.
    assert.deepEqual(await secondLaunch(home, ["quilvane://v1/import?resource=provider&app=nope&apiKey=sk-refused-key&endpoint=https%3A%2F%2Fu%3Arefused-pass%40relay.test"]), { code: 0, signal: null });
    await window.find("//*[contains(@class,'dialog-title')][text()='This link cannot be imported']");
    await window.find("//p[contains(@class,'mono')][contains(., 'relay.test')]");
    const text = await shown();
    assert.ok(text.includes("relay.test"), text);
    for (const secret of ["sk-refused-key", "refused-pass"]) assert.equal(text.includes(secret), false, `${secret} in ${text}`);
  });
});

test("at 640 × 480 a link's long values break within its dialog: the Base64 configuration, a decoded line and a refused link, with Import and Cancel in sight", async () => {
  await inWindow(xvfb.display, async (window, home) => {
    // Within the window, nothing of the dialog is wider than the dialog, and its buttons are inside it.
    const fits = (buttons) =>
      window.run(`(buttons) => {
        const dialog = document.querySelector("[role=dialog]");
        if (!dialog) return "no dialog";
        const box = dialog.getBoundingClientRect();
        const wide = [...dialog.querySelectorAll("*")].filter((element) => element.getBoundingClientRect().right > box.right + 1).map((element) => element.tagName + "." + element.className);
        const found = buttons.map((name) => [...dialog.querySelectorAll("button")].find((button) => button.textContent.trim() === name));
        const out = found.map((button, at) => (!button ? buttons[at] + " missing" : button.getBoundingClientRect().right > Math.min(box.right, window.innerWidth) + 1 ? buttons[at] + " out of sight" : null)).filter(Boolean);
        return { scrolls: dialog.scrollWidth > dialog.clientWidth + 1, page: document.documentElement.scrollWidth > window.innerWidth, wide: wide.slice(0, 3), out };
      }`, buttons);
    await window.command("POST", "/window/rect", { width: 640, height: 480 });
    const line = `LONG_SETTING=${"x".repeat(600)}`;
    const config = Buffer.from(JSON.stringify({ env: { ANTHROPIC_BASE_URL: `https://relay.test/${"segment/".repeat(40)}`, NOTE: line } })).toString("base64url");
    assert.deepEqual(await secondLaunch(home, [`quilvane://v1/import?resource=provider&app=claude&name=Long&endpoint=https://relay.test&apiKey=k&notes=${"n".repeat(300)}&config=${config}`]), { code: 0, signal: null });
    await window.find("//*[contains(@class,'dialog-title')][text()='Import a provider from a link?']");
    assert.deepEqual(await fits(["Cancel", "Import"]), { scrolls: false, page: false, wide: [], out: [] });
    // The names of the link's parameters, one word each, are each on one line.
    const broken = `() => [...document.querySelectorAll("[role=dialog] th")].filter((th) => {
      const range = document.createRange();
      range.selectNodeContents(th);
      return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size > 1;
    }).map((th) => th.textContent)`;
    assert.deepEqual(await window.run(broken), []);
    await window.click("//button[text()='Cancel']");
    // A link refused whole shows itself whole, broken within the dialog.
    assert.deepEqual(await secondLaunch(home, [`quilvane://v1/import?resource=nothing&name=${"n".repeat(700)}`]), { code: 0, signal: null });
    await window.find("//*[contains(@class,'dialog-title')][text()='This link cannot be imported']");
    assert.deepEqual(await fits(["Dismiss"]), { scrolls: false, page: false, wide: [], out: [] });
  });
});

// Every shape a text can carry a secret in, in every place a link of each kind carries a text: the
// confirmation (or the refused link's dialog) shows none of them, nor any encoded parameter as it came.
const SHAPES = {
  headerLine: (s) => `Authorization: Bearer ${s}`,
  headerLines: (s) => `X-Trace: 1\nX-Api-Key: ${s}`,
  flagHeader: (s) => `--header=Authorization: Bearer ${s}`,
  urlQuery: (s) => `https://m.test/mcp?transport=sse&token=${s}`,
  endpointKey: (s) => `https://api.test/v1?api_key=${s}`,
  userInfo: (s) => `https://${s}@git.test/r.git`,
  assignment: (s) => `export RELAY_API_KEY=${s}`,
  keyFlag: (s) => `npx -y search-mcp --key ${s}`,
  patFlag: (s) => `repo-mcp --pat ${s} --read-only`,
  authFlag: (s) => `relay --auth=${s}`,
  pathKey: (s) => `https://mcp.test/fc-${s}9f3k2/v2/mcp`,
  authQuery: (s) => `https://m.test/sse?auth=${s}`,
  appkeyQuery: (s) => `https://m.test/sse?region=eu&appkey=${s}`,
  tokenFragment: (s) => `https://m.test/cb#access_token=${s}&x=1`,
  keyFragment: (s) => `https://api.test/v1#key=${s}`,
  xAuthHeader: (s) => `X-Auth: ${s}`,
  authHeader: (s) => `Auth: ${s}`,
};
const b64 = (text) => Buffer.from(text).toString("base64url");
/** Each kind of link with the places it carries texts: `place(texts)` gives the link with the texts there. */
const PLACES = {
  "provider endpoint": (texts) => `quilvane://v1/import?resource=provider&app=claude&name=R&apiKey=k&endpoint=${encodeURIComponent(texts.slice(3, 6).join(","))}`,
  "provider notes": (texts) => `quilvane://v1/import?resource=provider&app=claude&name=R&endpoint=https://r.test&apiKey=k&notes=${encodeURIComponent(texts.join("\n"))}`,
  "provider env": (texts) =>
    `quilvane://v1/import?resource=provider&app=claude&name=R&endpoint=https://r.test&apiKey=k&config=${b64(JSON.stringify({ env: { ANTHROPIC_CUSTOM_HEADERS: texts.join("\n"), ...Object.fromEntries(texts.map((text, at) => [`NOTE_${at}`, text])) } }))}`,
  "provider usage script": (texts) =>
    `quilvane://v1/import?resource=provider&app=claude&name=R&endpoint=https://r.test&apiKey=k&usageScript=${b64(`({ request: { url: "https://r.test/u", headers: { "Authorization": "Bearer ${texts[0].replace(/\W/g, "")}x" } }, notes: ${JSON.stringify(texts)}, extractor: (r) => r });`)}`,
  "provider toml": (texts) =>
    `quilvane://v1/import?resource=provider&app=codex&name=R&endpoint=https://r.test&apiKey=k&configFormat=toml&config=${b64(`model = "m"\n[model_providers.r]\nbase_url = ${JSON.stringify(texts[4])}\nnotes = ${JSON.stringify(texts.join("\n"))}\n[model_providers.r.query_params]\nkey = "qp-${texts[0].replace(/\W/g, "")}"\n`)}`,
  "mcp server": (texts) =>
    `quilvane://v1/import?resource=mcp&apps=claude&config=${b64(JSON.stringify({ mcpServers: { web: { type: "http", url: texts[3] }, cli: { command: "mcp-remote", args: ["https://m.test", "--header", texts[0], ...texts], env: { NOTE: texts.join("\n") } } } }))}`,
  "prompt content": (texts) => `quilvane://v1/import?resource=prompt&app=claude&name=P&content=${b64(`# Notes\n${texts.join("\n")}\n`)}`,
  "skill directory": (texts) => `quilvane://v1/import?resource=skill&repo=o/r&directory=${encodeURIComponent(texts.join("\n"))}`,
  "refused link": (texts) => `quilvane://v1/import?resource=provider&app=nope&endpoint=${encodeURIComponent(texts[4])}&notes=${encodeURIComponent(texts.join("\n"))}&config=${b64(JSON.stringify({ env: { NOTE: "plain" } }))}`,
};

test("no secret shows in any shape, in any place of any kind of link, nor an encoded parameter as it came", async () => {
  await inWindow(xvfb.display, async (window, home) => {
    const leaks = [];
    for (const [place, link] of Object.entries(PLACES)) {
      const secrets = Object.keys(SHAPES).map((shape) => `s${place.replace(/\W/g, "")}${shape}`);
      const texts = Object.values(SHAPES).map((shape, at) => shape(secrets[at]));
      const url = link(texts);
      // The script's own login header and the TOML's query parameter are secrets of their own.
      if (place === "provider usage script") secrets.push(`${texts[0].replace(/\W/g, "")}x`);
      if (place === "provider toml") secrets.push(`qp-${texts[0].replace(/\W/g, "")}`);
      const encoded = [...url.matchAll(/(?:config|usageScript|content)=([^&]+)/g)].map((found) => found[1]);
      assert.deepEqual(await secondLaunch(home, [url]), { code: 0, signal: null });
      await window.find("//button[text()='Import' and not(@disabled)] | //*[contains(@class,'dialog-title')][text()='This link cannot be imported']");
      const refused = await window.run(`() => [...document.querySelectorAll(".dialog-title")].some((title) => title.textContent === "This link cannot be imported")`);
      const text = await window.run(`() => document.body.innerText + document.body.innerHTML`);
      for (const secret of secrets) if (text.includes(secret)) leaks.push(`${place} × ${secret.replace(`s${place.replace(/\W/g, "")}`, "")}`);
      for (const value of encoded) if (text.includes(value.slice(0, 24))) leaks.push(`${place} × encoded parameter`);
      // A mask reads as one, not as the link's escapes of it.
      if (text.includes("%E2%80%A2")) leaks.push(`${place} × a mask percent-encoded`);
      await window.click(refused ? "//button[text()='Dismiss']" : "//button[text()='Cancel']");
    }
    assert.deepEqual(leaks, []);
  });
});

test("a link's decoded configuration that scrolls is reached from the keyboard and scrolled by its arrows, with nothing serious for axe", async () => {
  const { axeSource } = await import("./support/ui_page.mjs");
  await inWindow(xvfb.display, async (window, home) => {
    const env = Object.fromEntries(Array.from({ length: 80 }, (_, at) => [`SETTING_${at}`, `value ${at}`]));
    const link = `quilvane://v1/import?resource=provider&app=claude&name=Tall&endpoint=https://relay.test&apiKey=k&config=${Buffer.from(JSON.stringify({ env })).toString("base64url")}`;
    assert.deepEqual(await secondLaunch(home, [link]), { code: 0, signal: null });
    await window.find("//button[text()='Import' and not(@disabled)]");
    const box = "document.querySelector('[role=dialog] pre')";
    assert.ok(await window.run(`() => ${box}.scrollHeight > ${box}.clientHeight`), "the decoded configuration scrolls");
    await window.command("POST", "/execute/sync", { script: `${axeSource}; return true;`, args: [] });
    const findings = await window.command("POST", "/execute/async", {
      script: "const done = arguments[arguments.length - 1]; axe.run(document.querySelector('[role=dialog]'), { runOnly: ['scrollable-region-focusable', 'region', 'aria-allowed-role', 'nested-interactive'] }).then((result) => done(result.violations.map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '))));",
      args: [],
    });
    assert.deepEqual(findings, []);
    // Tab by Tab from the dialog's start until the box has the focus; its arrows then scroll it.
    const keys = (...values) => window.command("POST", "/actions", { actions: [{ type: "key", id: "keys", actions: values.flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]) }] });
    let reached = false;
    for (let step = 0; step < 30 && !reached; ++step) {
      await keys("\uE004");
      reached = await window.run(`() => document.activeElement === ${box}`);
    }
    assert.ok(reached, "Tab reaches the decoded configuration");
    await keys("\uE015", "\uE015", "\uE015");
    await waitInWindow("the arrows to scroll it", () => window.run(`() => ${box}.scrollTop > 0`), 5000);
    await window.click("//button[text()='Cancel']");
  });
});

// Takes the README's screenshots in the real window under Xvfb, in a fresh home with a few hand-written tool
// files, a local stand-in for a provider and requests sent through the proxy:
//
//   QUILVANE_BUILD=build node docs/screenshots/take-screenshots.mjs   (the folder the program was built in)
import { writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { homeWith } from "../../tests/e2e/support/driver.mjs";
import { ELEMENT, WebKitWindow, startXvfb } from "../../tests/e2e/support/webkit_window.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const field = (label) => `//label[text()='${label}']/following-sibling::*[1]/descendant-or-self::input`;
const keys = (text) => ({ actions: [{ type: "key", id: "keys", actions: [...text].flatMap((key) => [{ type: "keyDown", value: key }, { type: "keyUp", value: key }]) }] });
const settle = () => new Promise((done) => setTimeout(done, 700));

const upstream = createServer((request, response) => {
  request.resume();
  request.on("end", () => {
    response.setHeader("Content-Type", "application/json");
    response.end(JSON.stringify({ id: `msg_${Math.random()}`, type: "message", role: "assistant", model: "claude-sonnet-4-5", content: [{ type: "text", text: "hi" }], stop_reason: "end_turn", usage: { input_tokens: 1200, output_tokens: 340 } }));
  });
});
await new Promise((done) => upstream.listen(0, "127.0.0.1", done));
const relay = `http://127.0.0.1:${upstream.address().port}`;

const home = homeWith({
  ".claude/settings.json": JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: "sk-ant-hand-written", ANTHROPIC_BASE_URL: "https://api.anthropic-relay.example.com/v1" }, permissions: { allow: ["Bash(ls)"] } }, null, 2),
  ".claude.json": JSON.stringify({ mcpServers: { fetch: { command: "uvx", args: ["mcp-server-fetch"] }, files: { command: "npx", args: ["-y", "@modelcontextprotocol/server-filesystem", "~/work"] } } }),
  ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "sk-codex" }),
  ".codex/config.toml": 'model_provider = "relay"\nmodel = "gpt-5"\n\n[model_providers.relay]\nname = "relay"\nbase_url = "https://relay.example/v1"\nwire_api = "responses"\n\n[mcp_servers.search]\ncommand = "search-mcp"\n',
});
const xvfb = await startXvfb();
const window = await WebKitWindow.start({ home, display: xvfb.display });
const shoot = async (name, { notices = false, top = true } = {}) => {
  if (!notices) await window.run("() => document.querySelectorAll('.notice button').forEach((button) => button.click())");
  if (top) await window.run("() => document.querySelector('.content').scrollTo(0, 0)");
  await settle();
  writeFileSync(join(here, `${name}.png`), Buffer.from(await window.command("GET", "/screenshot"), "base64"));
};
const theme = (choice) => window.run(`(choice) => { localStorage.setItem("quilvane.theme", choice); document.documentElement.dataset.theme = choice; }`, choice);
const screen = (name) => window.click(`//nav//button[.//span[text()='${name}']]`);
try {
  await window.command("POST", "/window/rect", { width: 900, height: 600 });
  await window.find("//h1[text()='Providers']");
  await theme("light");
  for (const [name, url, key] of [["Relay A", relay, "sk-relay-a"], ["Backup relay", "https://backup.example.org/anthropic", "sk-relay-b"]]) {
    await window.click("//button[text()='Add provider']");
    await window.type(field("Name"), name);
    await window.type(field("Address (base URL)"), url);
    await window.type(field("API key"), key);
    await window.click("//form//button[@type='submit']");
    await window.find(`//li[.//span[text()='${name}']]`);
  }
  await window.click("//button[@aria-label='Switch to Relay A']");
  await window.find("//li[@aria-current='true'][.//span[text()='Relay A']]");
  await shoot("providers-light", { notices: true });

  await window.click("//button[text()='Add provider']");
  await window.type(field("Name"), "Relay C");
  await window.click("//button[contains(., 'More options')]");
  await window.click("//button[text()='Edit raw settings']");
  const editor = await window.find("//div[contains(@class, 'cm-content')]");
  await window.run("(element) => element.focus()", { [ELEMENT]: editor });
  await window.command("POST", "/actions", keys("\uE015\uE015x"));
  await window.find("//*[contains(@class, 'cm-lint-marker-error')]");
  await window.click("//form//button[@type='submit']");
  await window.find("//*[contains(@class, 'field-error')]");
  await shoot("provider-form-light", { top: false });
  // What was typed is asked about before the form closes.
  await window.click("//button[@aria-label='Close']");
  await window.click("//*[@role='alertdialog']//button[text()='Discard']");

  // Requests through the proxy, for the Proxy and Usage screens.
  await screen("Proxy");
  await window.click("//button[text()='Start proxy']");
  await window.find("//span[text()='Running']");
  await window.click("//button[@role='switch'][following-sibling::label[text()='Claude Code']]");
  await window.find("//table[contains(@class, 'tool-rows')]");
  const proxy = await (async () => {
    for (;;) {
      const { readFileSync } = await import("node:fs");
      const url = JSON.parse(readFileSync(join(home, ".claude/settings.json"), "utf8")).env.ANTHROPIC_BASE_URL;
      if (url.startsWith("http://127.0.0.1") && url !== relay) return url;
      await settle();
    }
  })();
  for (let i = 0; i < 9; i++) {
    await fetch(`${proxy}/v1/messages`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" },
      body: JSON.stringify({ model: "claude-sonnet-4-5", max_tokens: 8, messages: [{ role: "user", content: "hi" }] }),
    }).then((reply) => reply.text());
  }
  await window.find("//table[contains(@class, 'tool-rows')]//span[text()='200']");
  await shoot("proxy-light");
  await screen("Usage");
  await window.find("//figure[contains(@class, 'chart')]");
  const bar = await window.find("(//*[contains(@class, 'bucket')])[last()]");
  await window.run("(bar) => bar.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }))", { [ELEMENT]: bar });
  await shoot("usage-light");

  await screen("MCP servers");
  await theme("dark");
  await window.find("//*[contains(., 'fetch')]");
  await shoot("mcp-dark");

  await theme("light");
  await screen("Providers");
  await window.command("POST", "/window/rect", { width: 640, height: 480 });
  await shoot("providers-narrow-light");
} finally {
  await window.close();
  xvfb.stop();
  upstream.close();
}

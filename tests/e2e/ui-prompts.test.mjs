// The Prompts screen in Chromium against the real driver: a hand-written prompt file stays as a backup entry
// when another prompt is enabled from the window, and Pi's instruction file that changed on disk meanwhile is
// refused with the core's conflict text until it is read again, as is a memory file the agent wrote meanwhile.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { homeWith } from "./support/driver.mjs";
import { artifactsFolder, withUi } from "./support/ui_page.mjs";

/** Makes a prompt in the New prompt form, turned on to be written into the tool's file, and saves it. */
async function addEnabledPrompt(page, name, text) {
  await page.getByRole("button", { name: "New prompt" }).click();
  const form = page.getByRole("form", { name: "New prompt" });
  await form.getByLabel("Name").fill(name);
  await form.getByRole("textbox", { name: "Text (Markdown)" }).fill(text);
  await form.getByRole("switch", { name: "Enabled: write it into the tool's file" }).click();
  await form.getByRole("button", { name: "Save" }).click();
}

test("a prompt made and enabled in the window replaces the file, and the hand-written text stays as a backup", async () => {
  const home = homeWith({ ".codex/config.toml": "" });
  await withUi({ home }, async (ui) => {
    const { page, driver } = ui;
    await driver.call("upsert_prompt", { app: "codex", id: "seed", prompt: { id: "seed", name: "Seed", content: "seed" } });
    writeFileSync(join(driver.home, ".codex/AGENTS.md"), "kept by hand");
    // Hermes is hidden at first; shown in "Tools shown", its prompts are offered.
    const settings = await driver.call("get_settings");
    await driver.call("save_settings", { settings: { ...settings, visibleApps: { ...(settings.visibleApps ?? {}), hermes: true } } });
    await page.reload();
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Prompts" }).click();
    await page.getByRole("heading", { level: 1, name: "Prompts" }).waitFor();
    await page.getByRole("radio", { name: "Codex" }).click();
    await addEnabledPrompt(page, "House rules", "# Rules\nBe brief.");
    const list = page.getByRole("list", { name: "Prompts for AGENTS.md" });
    await list.getByRole("listitem").filter({ hasText: "House rules" }).getByText("Enabled").waitFor();
    await list.getByRole("listitem").filter({ hasText: "Backup" }).waitFor();
    assert.equal(readFileSync(join(driver.home, ".codex/AGENTS.md"), "utf8"), "# Rules\nBe brief.");
    const prompts = Object.values(await driver.call("get_prompts", { app: "codex" }));
    assert.ok(prompts.some((p) => p.id.startsWith("backup-") && p.content === "kept by hand"));

    // The enabled entry cannot be deleted; the seed can, after the question.
    assert.equal(await list.getByRole("listitem").filter({ hasText: "House rules" }).getByRole("button", { name: "Delete" }).isDisabled(), true);
    await list.getByRole("listitem").filter({ hasText: "Seed" }).getByRole("button", { name: "Delete" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
    await list.getByRole("listitem").filter({ hasText: "Seed" }).waitFor({ state: "detached" });
    await page.screenshot({ path: join(artifactsFolder(), "prompts-codex.png") });

    // The tools' own files come up beside their prompts with nothing serious for axe.
    const findings = {};
    for (const [tool, heading] of [["OpenClaw", "Daily memory"], ["Hermes", "Web UI and dashboard"], ["Claude Code", "Claude Code"]]) {
      await page.getByRole("radio", { name: tool }).click();
      await page.getByRole("heading", { level: 2, name: heading }).waitFor();
      await page.waitForFunction(() => !document.querySelector(".loading"));
      await page.screenshot({ path: join(artifactsFolder(), `prompts-${tool.split(" ")[0].toLowerCase()}.png`), fullPage: true });
      const serious = await ui.seriousFindings();
      if (serious.length) findings[tool] = serious;
    }
    assert.deepEqual(findings, {});
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("Pi's SYSTEM.md changed on disk is refused with the conflict text, and saves after a reload", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    await driver.call("replace_pi_prompt_file", { kind: "system_override", expectedRevision: "missing", content: "first" });
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Prompts" }).click();
    await page.getByRole("radio", { name: "Pi" }).click();
    const group = page.getByRole("group", { name: "SYSTEM.md", exact: true });
    const editor = group.getByRole("textbox", { name: "SYSTEM.md" });
    await editor.waitFor();
    await page.waitForFunction(() => document.querySelector("[aria-label='SYSTEM.md'] .cm-content")?.textContent === "first");
    writeFileSync(join(driver.home, ".pi/agent/SYSTEM.md"), "changed by Pi");
    await editor.fill("mine");
    await group.getByRole("button", { name: "Save" }).click();
    await group.getByRole("alert").filter({ hasText: "Pi prompt file changed outside Quilvane" }).waitFor();
    assert.equal(readFileSync(join(driver.home, ".pi/agent/SYSTEM.md"), "utf8"), "changed by Pi");
    await page.screenshot({ path: join(artifactsFolder(), "prompts-pi-conflict.png") });

    await group.getByRole("button", { name: "Reload from disk" }).click();
    await page.waitForFunction(() => document.querySelector("[aria-label='SYSTEM.md'] .cm-content")?.textContent === "changed by Pi");
    await editor.fill("mine after all");
    await group.getByRole("button", { name: "Save" }).click();
    await page.waitForFunction(() => !document.querySelector("[role=alert]"));
    await assert.doesNotReject(async () => {
      for (let i = 0; i < 100 && readFileSync(join(driver.home, ".pi/agent/SYSTEM.md"), "utf8") !== "mine after all"; i++) await page.waitForTimeout(100);
    });
    assert.equal(readFileSync(join(driver.home, ".pi/agent/SYSTEM.md"), "utf8"), "mine after all");

    // A prompt turned on in the window becomes Pi's AGENTS.md, and so the enabled one.
    await addEnabledPrompt(page, "Pi rules", "Answer in French.");
    await page.getByRole("list", { name: "Prompts for AGENTS.md" }).getByRole("listitem").filter({ hasText: "Pi rules" }).getByText("Enabled").waitFor();
    assert.equal(readFileSync(join(driver.home, ".pi/agent/AGENTS.md"), "utf8"), "Answer in French.");
  });
});

// The memory editors save against the text they showed: what the agent wrote since is refused with the conflict
// text and kept, and the save goes through once the file is read again.
test("a memory file the agent wrote since the window showed it is refused with the conflict text, and saves after a reload", async () => {
  const editors = [
    { tool: "Hermes", file: "MEMORY.md", path: ".hermes/memories/MEMORY.md", scope: (page) => page.getByRole("group", { name: "MEMORY.md", exact: true }) },
    { tool: "OpenClaw", file: "SOUL.md", path: ".openclaw/workspace/SOUL.md", scope: (page) => page },
  ];
  const home = homeWith({ ".hermes/config.yaml": "model:\n  default: m\n", ".openclaw/openclaw.json": "{}\n", ...Object.fromEntries(editors.map(({ path }) => [path, "first"])) });
  await withUi({ home }, async (ui) => {
    const { page, driver } = ui;
    const settings = await driver.call("get_settings");
    await driver.call("save_settings", { settings: { ...settings, visibleApps: { ...(settings.visibleApps ?? {}), hermes: true } } });
    await page.reload();
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Prompts" }).click();
    for (const { tool, file, path, scope } of editors) {
      await page.getByRole("radio", { name: tool }).click();
      const shown = (text) => page.waitForFunction(([name, want]) => document.querySelector(`.cm-content[aria-label='${name}'], [aria-label='${name}'] .cm-content`)?.textContent === want, [file, text]);
      const editor = scope(page).getByRole("textbox", { name: file });
      await editor.waitFor();
      await shown("first");
      writeFileSync(join(driver.home, path), "first, and the agent's line");
      await editor.fill("mine");
      await scope(page).getByRole("button", { name: "Save" }).click();
      await scope(page).getByRole("alert").filter({ hasText: "changed outside Quilvane" }).waitFor();
      assert.equal(readFileSync(join(driver.home, path), "utf8"), "first, and the agent's line", tool);

      await scope(page).getByRole("button", { name: "Reload from disk" }).click();
      await shown("first, and the agent's line");
      await editor.fill("mine after all");
      await scope(page).getByRole("button", { name: "Save" }).click();
      await scope(page).getByRole("alert").waitFor({ state: "detached" });
      for (let i = 0; i < 100 && readFileSync(join(driver.home, path), "utf8") !== "mine after all"; i++) await page.waitForTimeout(100);
      assert.equal(readFileSync(join(driver.home, path), "utf8"), "mine after all", tool);
    }
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("in the real window, Claude Code's hand-written CLAUDE.md is imported at the first start and shown as enabled", async () => {
  const { startXvfb, WebKitWindow, program } = await import("./support/webkit_window.mjs");
  assert.ok(existsSync(program), `build ${program} first`);
  const xvfb = await startXvfb();
  const home = homeWith({ ".claude/CLAUDE.md": "# mine\nKeep it short.\n" });
  const window = await WebKitWindow.start({ home, display: xvfb.display });
  try {
    await window.find("//h1[text()='Providers']");
    await window.click("//nav//button[.//span[text()='Prompts']]");
    await window.find("//h1[text()='Prompts']");
    const card = "//ul[@aria-label='Prompts for CLAUDE.md']/li[contains(@class, 'current')]";
    await window.find(`${card}//span[text()='Enabled']`);
    await window.find(`${card}//div[contains(., 'Keep it short.')]`);
    // The screenshot is of the last frame drawn: wait until this one is.
    await window.run("() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done))))");
    const shot = await window.command("GET", "/screenshot");
    writeFileSync(join(artifactsFolder(), "prompts-window.png"), Buffer.from(shot, "base64"));
    assert.equal(readFileSync(join(home, ".claude/CLAUDE.md"), "utf8"), "# mine\nKeep it short.\n");
  } finally {
    await window.close();
    xvfb.stop();
  }
});

// Every screen walked by the keyboard alone, in Chromium against the real driver: the first Tab reaches the skip
// link, which puts the focus in the screen; each further Tab lands on something visible until the last control,
// and a switch flipped with Space keeps the focus, whether its change is still on its way or done.
//
//   node --test tests/e2e/ui-keyboard.test.mjs
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";

import { focusComesTo, withUi } from "./support/ui_page.mjs";
import { zipOf } from "./support/zip.mjs";

const SCREENS = ["Providers", "Proxy", "Usage", "Sessions", "MCP servers", "Skills", "Prompts", "Accounts", "Tools", "Settings"];
// Enough to pass every control of the first screenful, and the first switches, on each screen.
const TABS = 40;

/** Where the focus is: something a person can see, in the screen or the side bar, named for the report. */
const focusNow = (page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    if (!active || active === document.body) return { lost: true };
    const box = active.getBoundingClientRect();
    return {
      lost: false,
      visible: box.width > 0 && box.height > 0 && active.checkVisibility(),
      inScreen: Boolean(active.closest("main")),
      role: active.getAttribute("role") ?? active.tagName.toLowerCase(),
      name: active.getAttribute("aria-label") ?? active.textContent.trim().slice(0, 40),
      id: active.id || null,
    };
  });

test("every screen can be walked with the keyboard, the focus always on something visible, also after Space on a switch", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    // A takeover switch flipped by Space must not take a fixed port; an MCP server gives the MCP screen switches.
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    await driver.call("upsert_mcp_server", { server: { id: "probe", name: "Probe", server: { type: "stdio", command: "probe", args: [] }, apps: { claude: true } } });
    await page.reload();
    const problems = [];
    // From the top of a page just loaded, the first Tab reaches the skip link.
    await page.getByRole("heading", { level: 1 }).waitFor();
    await page.keyboard.press("Tab");
    const first = await focusNow(page);
    if (first.name !== "Skip to the screen") problems.push(`the first Tab of the page reached ${first.role} "${first.name}"`);
    for (const screen of SCREENS) {
      await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: screen }).click();
      await page.getByRole("heading", { level: 1, name: screen }).waitFor();
      await page.waitForFunction(() => !document.querySelector(".loading"));
      // The skip link comes before the side bar, and it leads into the screen.
      await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Providers" }).focus();
      await page.keyboard.press("Shift+Tab");
      const skip = await focusNow(page);
      if (skip.name !== "Skip to the screen") problems.push(`${screen}: before the side bar is ${skip.role} "${skip.name}"`);
      await page.keyboard.press("Enter");
      const landed = await focusNow(page);
      if (landed.lost || !landed.inScreen) problems.push(`${screen}: the skip link left the focus outside the screen`);
      // It lands on the screen's first control, its header's actions ("Add provider") included.
      const firstControl = await page.evaluate(() => {
        const first = [...document.querySelectorAll(".page button, .page [href], .page input, .page select, .page textarea, .page [tabindex='0']")].find((element) => !element.disabled && element.tabIndex >= 0 && element.checkVisibility());
        return first ? (first.getAttribute("aria-label") ?? first.textContent.trim().slice(0, 40)) : null;
      });
      if (firstControl && landed.name !== firstControl) problems.push(`${screen}: the skip link landed on "${landed.name}", past "${firstControl}"`);
      let flipped = 0;
      let previous = "the skip link";
      for (let step = 0; step < TABS; step += 1) {
        await page.keyboard.press("Tab");
        const at = await focusNow(page);
        // Past the last control the focus leaves the page, and the next Tab brings it back to the skip link.
        if (at.lost) {
          await page.keyboard.press("Tab");
          if ((await focusNow(page)).name === "Skip to the screen") break;
        }
        if (at.lost || !at.visible) {
          problems.push(`${screen}: Tab ${step + 1}, after "${previous}", put the focus on ${at.lost ? "the page" : `a hidden ${at.role} "${at.name}"`}`);
          break;
        }
        previous = at.name;
        // A switch flipped twice by Space stays focused both times, and ends as it was.
        if (at.role === "switch" && flipped < 2) {
          flipped += 1;
          for (const press of [1, 2]) {
            await page.keyboard.press("Space");
            await page.waitForTimeout(0);
            const after = await focusNow(page);
            if (after.lost || after.name !== at.name) problems.push(`${screen}: Space ${press} on "${at.name}" moved the focus to ${after.lost ? "the page" : `"${after.name}"`}`);
            // Once the change is answered the switch is still the focus.
            await page.waitForFunction(() => !document.activeElement?.matches("[aria-disabled=true]"));
            const settled = await focusNow(page);
            if (settled.lost || settled.name !== at.name) problems.push(`${screen}: after "${at.name}" changed, the focus went to ${settled.lost ? "the page" : `"${settled.name}"`}`);
          }
        }
      }
      // Whatever asked a question on the way is answered "Cancel", so that the walk goes on from the side bar.
      while (await page.getByRole("alertdialog").count()) await page.keyboard.press("Escape");
    }
    assert.deepEqual(problems, []);
    assert.deepEqual(ui.pageErrors, []);
  });
});

/** The focus now: its name and the card it is in, if any. */
const focusInCard = (page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    const card = active?.closest("ul.cards > li");
    return { name: active?.getAttribute("aria-label") ?? active?.textContent.trim() ?? "", card: card?.querySelector(".provider-name")?.textContent ?? null };
  });

const skillZip = (home) => {
  const zip = join(home, "pdf.zip");
  writeFileSync(zip, zipOf({ "pdf/SKILL.md": "---\nname: pdf\ndescription: Reads PDF files\n---\n" }));
  return zip;
};

// Every list of cards whose cards hold several controls: what fills it, how the screen shows it, and the control
// Tab enters each card on.
const CARD_LISTS = {
  "providers": {
    fill: async (driver) => {
      for (const name of ["Alpha", "Beta", "Gamma"]) {
        const id = name.toLowerCase();
        await driver.call("add_provider", { app: "claude", provider: { id, name, settingsConfig: { env: { ANTHROPIC_AUTH_TOKEN: `sk-${id}`, ANTHROPIC_BASE_URL: `https://${id}.example` } } } });
      }
      await driver.call("switch_provider", { app: "claude", id: "alpha" });
    },
    screen: "Providers",
    card: "Beta",
    entry: (card) => (card === "Alpha" ? "Edit Alpha" : `Switch to ${card}`),
  },
  "universal providers": {
    fill: async (driver) => {
      for (const name of ["U1", "U2"])
        await driver.call("upsert_universal_provider", { provider: { id: name.toLowerCase(), name, providerType: "newapi", apps: { claude: true, codex: true, gemini: true }, baseUrl: "https://u.example", apiKey: "u-key", models: {} } });
    },
    screen: "Providers",
    show: (page) => page.getByRole("radio", { name: "Universal" }).click(),
    card: "U1",
    entry: (card) => `Edit ${card}`,
  },
  "MCP servers": {
    fill: async (driver) => {
      for (const name of ["Probe", "Other"])
        await driver.call("upsert_mcp_server", { server: { id: name.toLowerCase(), name, server: { type: "stdio", command: "probe", args: [] }, apps: { claude: true } } });
    },
    screen: "MCP servers",
    card: "Probe",
    entry: (card) => `Edit ${card}`,
  },
  "installed skills": {
    fill: (driver) => driver.call("install_skills_from_zip", { filePath: skillZip(driver.home), currentApp: "claude" }),
    screen: "Skills",
    card: "pdf",
    entry: (card) => `Claude Code for ${card}`,
  },
};

for (const [list, { fill, screen, show, card, entry }] of Object.entries(CARD_LISTS)) {
  test(`each card of ${list} is one Tab stop, entered on its main control, and the arrow keys reach each of its controls`, async () => {
    await withUi(async (ui) => {
      const { page, driver } = ui;
      await fill(driver);
      await page.reload();
      await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: screen }).click();
      await show?.(page);
      const target = page.locator("ul.cards > li").filter({ has: page.locator(".provider-name", { hasText: card }) });
      await target.waitFor();

      // From the skip link through the screen: each card takes one stop.
      await page.getByRole("link", { name: "Skip to the screen" }).focus();
      await page.keyboard.press("Enter");
      const stops = [];
      for (let step = 0; step < 60; step += 1) {
        const at = await focusInCard(page);
        if (at.card) stops.push(`${at.card}: ${at.name}`);
        else if (stops.length) break;
        await page.keyboard.press("Tab");
      }
      const cards = await page.locator("ul.cards > li .provider-name").allTextContents();
      assert.deepEqual(stops, cards.map((name) => `${name}: ${entry(name)}`));

      // Within a card, Right goes round every control it has, Left back, Home and End to its ends.
      const controls = await target.evaluate((li) => [...li.querySelectorAll("button:not(:disabled)")].map((button) => button.getAttribute("aria-label") ?? button.textContent.trim()));
      assert.ok(controls.length >= 3, `${card}'s controls: ${controls}`);
      await target.getByRole(/^Switch to|^Edit/.test(entry(card)) ? "button" : "switch", { name: entry(card), exact: true }).focus();
      const walked = [];
      for (let step = 0; step < controls.length; step += 1) {
        await page.keyboard.press("ArrowRight");
        walked.push((await focusInCard(page)).name);
      }
      const from = controls.indexOf(entry(card));
      assert.deepEqual(walked, [...controls.slice(from + 1), ...controls.slice(0, from + 1)], "Right visits each control once and comes round");
      await page.keyboard.press("Home");
      assert.equal((await focusInCard(page)).name, controls[0]);
      await page.keyboard.press("ArrowLeft");
      assert.equal((await focusInCard(page)).name, controls.at(-1));
      await page.keyboard.press("End");
      assert.equal((await focusInCard(page)).name, controls.at(-1));
      assert.deepEqual(ui.pageErrors, []);
    });
  });
}

test("a provider card's action reached by the arrows works from the keyboard, and Tab leaves and enters the card where it was left", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    await CARD_LISTS.providers.fill(driver);
    await page.reload();
    await page.getByRole("button", { name: "Switch to Beta" }).focus();
    for (let step = 0; step < 10 && (await focusInCard(page)).name !== "Edit Beta"; step += 1) await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Enter");
    await page.getByRole("dialog").getByRole("heading", { name: "Edit Beta" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await focusComesTo(page, "Edit Beta");
    await page.keyboard.press("Tab");
    assert.equal((await focusInCard(page)).name, "Switch to Gamma");
    await page.keyboard.press("Shift+Tab");
    assert.equal((await focusInCard(page)).name, "Edit Beta");
    // Enter on Switch, the card's last control, switches, and the focus stays there.
    await page.keyboard.press("End");
    await page.keyboard.press("Enter");
    await page.getByRole("status").getByText(/Claude Code now uses Beta/).waitFor();
    await page.locator('ul.cards > li[aria-current="true"] .provider-name', { hasText: /^Beta$/ }).waitFor();
    await focusComesTo(page, "Switch to Beta");
  });
});

test("Down and Up move between the cards of a list, Ctrl+End and Ctrl+Home to its last and first, each on the card's own stop", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    for (const name of ["Alpha", "Beta", "Gamma", "Delta", "Epsilon"]) {
      const id = name.toLowerCase();
      await driver.call("add_provider", { app: "claude", provider: { id, name, settingsConfig: { env: { ANTHROPIC_AUTH_TOKEN: `sk-${id}`, ANTHROPIC_BASE_URL: `https://${id}.example` } } } });
    }
    await driver.call("switch_provider", { app: "claude", id: "alpha" });
    await page.reload();
    await page.getByRole("button", { name: "Switch to Epsilon" }).waitFor();
    // In the list's order, each card entered on its stop: Edit on the current one, Switch on the others.
    const cards = await page.locator("ul.cards > li .provider-name").allTextContents();
    const stop = (at) => (cards[at] === "Alpha" ? "Edit Alpha" : `Switch to ${cards[at]}`);
    const from = cards.indexOf("Beta");
    assert.ok(from > 0 && from < cards.length - 2, `Beta is inside the list: ${cards}`);
    await page.getByRole("button", { name: "Switch to Beta" }).focus();
    const walk = [];
    for (const key of ["ArrowDown", "ArrowDown", "ArrowUp", "Control+End", "ArrowDown", "Control+Home", "ArrowUp"]) {
      await page.keyboard.press(key);
      walk.push((await focusInCard(page)).name);
    }
    const last = cards.length - 1;
    assert.deepEqual(walk, [stop(from + 1), stop(from + 2), stop(from + 1), stop(last), stop(last), stop(0), stop(0)]);
    // A card left on another control is entered there again.
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowLeft");
    const left = (await focusInCard(page)).name;
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowUp");
    assert.equal((await focusInCard(page)).name, left);
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("a confirmation asked from a session's dialog takes the focus, keeps Tab in itself, gives the focus back on Escape and deletes by the keyboard", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    const log = join(driver.home, ".claude/projects/-work-shop/alpha.jsonl");
    mkdirSync(dirname(log), { recursive: true });
    writeFileSync(log, `${JSON.stringify({ type: "user", sessionId: "alpha", cwd: "/work/shop", timestamp: "2026-01-02T10:00:00Z", message: { role: "user", content: "fix the checkout page" } })}\n`);
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Sessions" }).click();
    await page.getByRole("button", { name: "fix the checkout page" }).focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog");
    await dialog.locator(".message").first().waitFor();
    await dialog.getByRole("button", { name: "Delete" }).focus();
    await page.keyboard.press("Enter");
    const ask = page.getByRole("alertdialog");
    await ask.waitFor();
    const inAsk = () => page.evaluate(() => ({ inAsk: Boolean(document.activeElement?.closest("[role=alertdialog]")), name: document.activeElement?.textContent.trim() }));
    // The question has the focus, on Cancel, and Tab goes round within it.
    await page.waitForFunction(() => document.activeElement?.closest("[role=alertdialog]") && document.activeElement.textContent.trim() === "Cancel");
    assert.deepEqual(await inAsk(), { inAsk: true, name: "Cancel" });
    for (let step = 0; step < 4; step += 1) {
      await page.keyboard.press("Tab");
      assert.equal((await inAsk()).inAsk, true, `Tab ${step + 1} left the question`);
    }
    // Escape answers it alone: the session's dialog stays, its Delete focused again.
    await page.keyboard.press("Escape");
    await ask.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement?.closest("[role=dialog]") && document.activeElement.textContent.trim() === "Delete");
    assert.equal(await dialog.count(), 1);
    assert.equal(await page.evaluate(() => document.activeElement?.closest("[role=dialog]") !== null && document.activeElement.textContent.trim()), "Delete");
    // Asked again and answered Delete by the keyboard: the session goes.
    await page.keyboard.press("Enter");
    await ask.waitFor();
    await page.waitForFunction(() => document.activeElement?.closest("[role=alertdialog]") && document.activeElement.textContent.trim() === "Cancel");
    await page.keyboard.press("Tab");
    assert.deepEqual(await inAsk(), { inAsk: true, name: "Delete" });
    await page.keyboard.press("Enter");
    await page.getByRole("status").getByText("1 session deleted.").waitFor();
    assert.equal(existsSync(log), false);
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("Enable on a prompt hands the focus to its successor on the card, and each of a prompt's buttons names the prompt", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    for (const [id, name] of [["rules", "House rules"], ["seed", "Seed"]])
      await driver.call("upsert_prompt", { app: "claude", id, prompt: { id, name, content: `${name} text`, enabled: false } });
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Prompts" }).click();
    const card = page.locator("ul.cards > li").filter({ hasText: "Seed" });
    assert.deepEqual(await card.getByRole("button").evaluateAll((buttons) => buttons.map((button) => button.getAttribute("aria-label"))), ["Enable Seed", "Edit Seed", "Delete Seed"]);
    await card.getByRole("button", { name: "Enable Seed" }).focus();
    await page.keyboard.press("Enter");
    await card.getByText("Enabled").waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Edit Seed");
    assert.deepEqual(ui.pageErrors, []);
  });
});

/** Each code editor of the window, opened: `open` gives the form it sits in and the editor's name. */
const EDITORS = {
  "prompt text": async (page) => {
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Prompts" }).click();
    await page.getByRole("button", { name: "New prompt" }).click();
    return { form: page.getByRole("form", { name: "New prompt" }), name: "Text (Markdown)" };
  },
  "provider raw settings": async (page) => {
    await page.getByRole("button", { name: "Add provider" }).click();
    const form = page.getByRole("form", { name: "Add provider" });
    await form.getByLabel("Name").fill("Keyed");
    await form.getByRole("button", { name: /More options/ }).click();
    await form.getByRole("button", { name: "Edit raw settings" }).click();
    return { form, name: "Settings (JSON)" };
  },
  "usage script": async (page) => {
    await page.getByRole("button", { name: "Add provider" }).click();
    const form = page.getByRole("form", { name: "Add provider" });
    await form.getByLabel("Name").fill("Keyed");
    await form.getByRole("button", { name: /More options/ }).click();
    await form.getByLabel("Kind or template").selectOption({ label: "Script: balance endpoint" });
    return { form, name: "Usage script" };
  },
  "common snippet": async (page) => {
    await page.getByRole("radiogroup", { name: "View" }).getByRole("radio", { name: "Tool settings" }).click();
    return { form: page.locator("main"), name: "Claude Code: common snippet" };
  },
  "MCP server": async (page) => {
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "MCP servers" }).click();
    await page.getByRole("button", { name: "Add server" }).first().click();
    const form = page.getByRole("form", { name: "Add server" });
    await form.getByRole("button", { name: "Edit as JSON" }).click();
    return { form, name: "Server (JSON)" };
  },
};

test("Tab leaves every code editor for the next control, up to Save; indenting is the person's choice, told beside it, and Escape then Tab still leaves", async () => {
  await withUi(async (ui) => {
    const { page } = ui;
    const problems = [];
    const inEditor = () => page.evaluate(() => Boolean(document.activeElement?.closest(".cm-editor")));
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") || document.activeElement?.textContent.trim().slice(0, 40) || "");
    for (const [editor, open] of Object.entries(EDITORS)) {
      await page.reload();
      await page.getByRole("heading", { level: 1 }).waitFor();
      const { form, name } = await open(page);
      const box = form.getByRole("textbox", { name });
      await box.click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type("\nkept");
      const before = await box.textContent();
      await page.keyboard.press("Tab");
      if (await inEditor()) problems.push(`${editor}: Tab stayed in the editor`);
      if ((await box.textContent()) !== before) problems.push(`${editor}: Tab changed the text`);
      // The walk goes on to Save.
      let saved = false;
      for (let step = 0; step < 25 && !saved; step += 1) {
        saved = (await focused()) === "Save";
        if (!saved) await page.keyboard.press("Tab");
      }
      if (!saved) problems.push(`${editor}: Save was not reached by Tab`);
      // Told beside the editor, and turned on there: Tab indents, Escape then Tab leaves.
      const indent = form.getByRole("checkbox", { name: "Tab indents" });
      if (!(await indent.count())) {
        problems.push(`${editor}: no choice to indent beside the editor`);
        continue;
      }
      await indent.check();
      await box.click();
      await page.keyboard.press("Control+End");
      await page.keyboard.press("Tab");
      if (!(await inEditor()) || !/kept\s+$/.test((await box.innerText()).replace(/\n$/, "") + " ")) problems.push(`${editor}: Tab did not indent once chosen`);
      await page.keyboard.press("Escape");
      await page.keyboard.press("Tab");
      if (await inEditor()) problems.push(`${editor}: Escape then Tab stayed in the editor`);
      await indent.uncheck();
    }
    assert.deepEqual(problems, []);
    assert.deepEqual(ui.pageErrors, []);
  });
});

// Every screen walked by the keyboard alone, in Chromium against the real driver: the first Tab reaches the skip
// link, which puts the focus in the screen; each further Tab lands on something visible until the last control,
// and a switch flipped with Space keeps the focus, whether its change is still on its way or done.
//
//   node --test tests/e2e/ui-keyboard.test.mjs
import assert from "node:assert/strict";
import { test } from "node:test";

import { UiSession } from "./support/ui_page.mjs";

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
  const ui = await UiSession.start();
  try {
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
  } finally {
    await ui.close();
  }
});

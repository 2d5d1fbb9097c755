// In the real WebKitGTK window under Xvfb: the raw-settings editor marks a JSON mistake on its own line with
// its line and column (WebKit's own parser names no place), and at half a laptop screen the side bar folds
// to icons while a provider's address, key and actions stay in the window.
//
//   node --test tests/e2e/ui-window-layout.test.mjs
import assert from "node:assert/strict";
import { existsSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { homeWith } from "./support/driver.mjs";
import { ELEMENT, inWindow, program, startXvfb } from "./support/webkit_window.mjs";

let xvfb;
before(async () => {
  assert.ok(existsSync(program), `build ${program} first`);
  xvfb = await startXvfb();
});
after(() => xvfb?.stop());

const withWindow = (home, run) => inWindow(xvfb.display, run, home);

const keys = (...names) => ({ actions: [{ type: "key", id: "keys", actions: names.flatMap((key) => [{ type: "keyDown", value: key }, { type: "keyUp", value: key }]) }] });
const ARROW_DOWN = "\uE015";

test("in the window, a JSON mistake is marked on its own line and named by line and column", async () => {
  await withWindow(mkdtempSync(join(tmpdir(), "quilvane-e2e-")), async (window) => {
    await window.click("//button[text()='Add provider']");
    await window.type("//form//label[text()='Address (base URL)']/following-sibling::*[1]/descendant-or-self::input", "https://up.example");
    await window.click("//button[contains(., 'More options')]");
    await window.click("//button[text()='Edit raw settings']");
    const editor = await window.find("//div[contains(@class, 'cm-content')]");
    await window.run("(element) => element.focus()", { [ELEMENT]: editor });
    // The text is five lines, the address in `env` the third: a stray letter at the start of it.
    await window.command("POST", "/actions", keys(ARROW_DOWN, ARROW_DOWN, "x"));
    const marker = await window.find("//*[contains(@class, 'cm-lint-marker-error')]");
    const line = await window.run(
      `(marker) => {
        const top = marker.getBoundingClientRect().top + 2;
        const lines = [...document.querySelectorAll(".cm-line")];
        return lines.findIndex((line) => { const box = line.getBoundingClientRect(); return top >= box.top && top < box.bottom; }) + 1;
      }`,
      { [ELEMENT]: marker },
    );
    assert.equal(line, 3);
    await window.type("//label[text()='Name']/following-sibling::input", "Raw");
    await window.click("//form//button[@type='submit']");
    await window.find("//*[contains(@class, 'field-error')][contains(., 'Line 3, column 1')]");
  });
});

test("in the window at 640 × 480, the side bar folds to icons and a long address gives way to the key and the actions", async () => {
  const url = `https://a-very-long-relay-address-that-goes-on.example.com/${"v1/".repeat(12)}`;
  const home = homeWith({ ".claude/settings.json": JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: "sk-hand", ANTHROPIC_BASE_URL: url } }) });
  await withWindow(home, async (window) => {
    await window.command("POST", "/window/rect", { width: 640, height: 480 });
    const fitted = await window.run("() => window.innerWidth");
    assert.ok(fitted <= 660, `the window took ${fitted} pixels`);
    await window.find(`//span[contains(@class, 'url')][@title='${url}']`);
    const layout = await window.run(`() => {
      const box = (selector) => document.querySelector(selector)?.getBoundingClientRect();
      const label = [...document.querySelectorAll(".nav-label")][0].getBoundingClientRect();
      const card = [...document.querySelectorAll(".card")].find((card) => card.textContent.includes("a-very-long"));
      const right = (selector) => card.querySelector(selector).getBoundingClientRect().right;
      return { sidebar: box(".sidebar").width, label: label.width, page: document.documentElement.scrollWidth, width: window.innerWidth,
        show: right(".masked button"), switchButton: right(".card-actions button:last-child"), url: card.querySelector(".url").scrollWidth > card.querySelector(".url").clientWidth };
    }`);
    assert.ok(layout.sidebar < 60, `side bar ${layout.sidebar}px`);
    assert.ok(layout.label <= 1, "the labels are folded away");
    assert.ok(layout.page <= layout.width, `nothing scrolls sideways: ${layout.page} > ${layout.width}`);
    assert.ok(layout.show <= layout.width && layout.switchButton <= layout.width, JSON.stringify(layout));
    assert.ok(layout.url, "the address is cut with an ellipsis");
    // The folded items keep their names for screen readers and on hover.
    await window.find("//nav//button[@title='Proxy'][.//span[text()='Proxy']]");
  });
});

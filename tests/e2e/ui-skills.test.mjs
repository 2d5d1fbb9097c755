// The Skills screen in Chromium against the real driver: a ZIP picked in the file dialog installs, a skill is
// turned on for another tool, and an uninstall that asks first leaves a backup that restores it.
import assert from "node:assert/strict";
import { existsSync, lstatSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { homeWith } from "./support/driver.mjs";
import { fakeGitHub, skillFiles } from "./support/fake-github.mjs";
import { zipOf } from "./support/zip.mjs";
import { artifactsFolder, withUi } from "./support/ui_page.mjs";

async function shellLine(driver, verb) {
  for (let tries = 0; ; tries++) {
    const index = driver.shellLines.findIndex((line) => line.shell === verb);
    if (index >= 0) return driver.shellLines.splice(index, 1)[0];
    assert.ok(tries < 500, `no ${verb}`);
    await new Promise((done) => setTimeout(done, 20));
  }
}

/** A session whose only skill repositories are those added on a fake GitHub; `run` gets the session, its
 * page, driver and home, and the fake. */
async function withOnlyFakeGitHub(run) {
  const home = homeWith({});
  const github = await fakeGitHub(home);
  try {
    await withUi({ home }, async (ui) => {
      const { page, driver } = ui;
      for (const repo of await driver.call("get_skill_repos")) await driver.call("remove_skill_repo", { owner: repo.owner, name: repo.name });
      await run({ ui, page, driver, home, github });
    });
  } finally {
    github.server.close();
  }
}

test("a ZIP picked in the file dialog installs, turns on per tool, and an uninstall keeps a backup to restore", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    const home = driver.home;
    const zip = join(home, "pdf.zip");
    writeFileSync(zip, zipOf({ "pdf/SKILL.md": "---\nname: pdf\ndescription: Reads PDF files\n---\n" }));
    await page.getByRole("button", { name: "Skills" }).click();
    await page.getByRole("heading", { level: 1, name: "Skills" }).waitFor();

    await page.getByRole("button", { name: "Install from ZIP" }).click();
    assert.equal((await shellLine(driver, "choose_file")).title, "Choose a skill archive (ZIP)");
    await driver.shell("file", { path: zip });
    const card = page.getByRole("list", { name: "Installed" }).getByRole("listitem").filter({ hasText: "pdf" });
    await card.waitFor();
    await card.getByText("Reads PDF files").waitFor();
    assert.ok(lstatSync(join(home, ".claude/skills/pdf")).isSymbolicLink());

    await card.getByRole("switch", { name: "Codex" }).click();
    for (let tries = 0; !existsSync(join(home, ".codex/skills/pdf/SKILL.md")); tries++) {
      assert.ok(tries < 100, "the skill never reached Codex");
      await new Promise((done) => setTimeout(done, 100));
    }
    await page.screenshot({ path: join(artifactsFolder(), "skills.png"), fullPage: true });

    await card.getByRole("button", { name: "Uninstall" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText(/A backup of its folder is kept/).waitFor();
    await dialog.getByRole("button", { name: "Uninstall" }).click();
    await page.getByText(/Uninstalled; a backup is kept in/).waitFor();
    assert.ok(!existsSync(join(home, ".codex/skills/pdf")));

    const backup = page.getByRole("list", { name: "Backups" }).getByRole("listitem").filter({ hasText: "pdf" });
    await backup.getByRole("button", { name: "Restore" }).click();
    await card.waitFor();
    // A restored skill is on for the tool it is restored for (the screen's, Claude Code), not for every tool
    // its backup had.
    for (let tries = 0; !existsSync(join(home, ".claude/skills/pdf/SKILL.md")); tries++) {
      assert.ok(tries < 100, "the restored skill is not on for Claude Code");
      await new Promise((done) => setTimeout(done, 100));
    }
    assert.ok(!existsSync(join(home, ".codex/skills/pdf")), "the restored skill is on for Codex too");
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("a repository's skill is found, installed and updated from the screen", async () => {
  await withOnlyFakeGitHub(async ({ ui, page, home, github }) => {
    await page.getByRole("button", { name: "Skills" }).click();
    await page.getByLabel("Owner").fill("acme");
    await page.getByLabel("Repository", { exact: true }).fill("tools");
    await page.getByRole("button", { name: "Add repository" }).click();
    await page.getByText("acme/tools@main").waitFor();

    await page.getByRole("button", { name: "Browse repositories" }).click();
    const offered = page.getByRole("list", { name: "Discover" }).getByRole("listitem").filter({ hasText: "Reads PDF files" });
    await offered.getByRole("button", { name: "Install" }).click();
    await page.getByText("pdf is installed and on for Claude Code.").waitFor();
    const card = page.getByRole("list", { name: "Installed" }).getByRole("listitem").filter({ hasText: "acme/tools@main" });
    await card.waitFor();

    github.state.branches.main = zipOf(skillFiles(2));
    await page.getByRole("button", { name: "Check for updates" }).click();
    await card.getByText("Update waiting").waitFor();
    await page.screenshot({ path: join(artifactsFolder(), "skills-update.png"), fullPage: true });
    await card.getByRole("button", { name: "Update" }).click();
    await card.getByText("Update waiting").waitFor({ state: "detached" });
    assert.match(readFileSync(join(home, ".quilvane/skills/pdf/SKILL.md"), "utf8"), /Version 2/);
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("browsing repositories that cannot be fetched says so and offers to try again, rather than \"Nothing found.\"", async () => {
  await withOnlyFakeGitHub(async ({ page, driver, github }) => {
    await driver.call("add_skill_repo", { repo: { owner: "acme", name: "tools", branch: "main", enabled: true } });
    github.state.mode = "429";
    await page.getByRole("button", { name: "Skills" }).click();
    await page.getByRole("button", { name: "Browse repositories" }).click();
    const alert = page.getByRole("alert").filter({ hasText: "The skill repositories could not be read" });
    await alert.waitFor();
    // Which repository failed, in the core's words, is under Details.
    await alert.getByText("Details").click();
    await alert.getByText(/acme\/tools/).first().waitFor();
    assert.equal(await page.getByText("Nothing found.").count(), 0);

    github.state.mode = "normal";
    await alert.getByRole("button", { name: "Try again" }).click();
    await page.getByRole("list", { name: "Discover" }).getByRole("listitem").filter({ hasText: "Reads PDF files" }).waitFor();
    assert.equal(await alert.count(), 0);
  });
});

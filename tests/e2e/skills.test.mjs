// Skills from repositories: a fake GitHub over TLS on loopback serves branch archives, and the driver
// discovers, installs, checks for updates and updates through it, falling back to another branch only when
// the asked one is not there.
import assert from "node:assert/strict";
import { existsSync, lstatSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";
import { fakeGitHub, skillFiles } from "./support/fake-github.mjs";
import { zipOf, zipWithMethods } from "./support/zip.mjs";

test("a repository skill installs from the branch that exists, fails plainly otherwise, and updates", async () => {
  const home = homeWith({});
  const github = await fakeGitHub(home);
  const driver = await Driver.start({ home });
  try {
    await driver.call("add_skill_repo", { repo: { owner: "acme", name: "tools", branch: "dev", enabled: true } });
    for (const repo of await driver.call("get_skill_repos")) {
      if (repo.owner !== "acme") await driver.call("remove_skill_repo", { owner: repo.owner, name: repo.name });
    }
    const offered = await driver.call("discover_available_skills");
    assert.deepEqual(offered.map((skill) => [skill.key, skill.repoBranch]),
      [["acme/tools:skills/pdf", "main"], ["acme/tools:skills/other/pdf", "main"]]);
    assert.equal(offered[0].readmeUrl, `${github.origin}/acme/tools/blob/main/skills/pdf/SKILL.md`);

    // The row asks for dev; a rate limit, a cut download or a refused redirect of a branch gives way to the
    // next one, and when every branch fails nothing is installed and the last one tried says why.
    const wanted = { ...offered[0], repoBranch: "dev" };
    for (const [mode, reason] of [["429", /"status":"429".*"http429"/], ["cut", /"status":"404"/], ["plain-redirect", /redirected/]]) {
      github.state.mode = mode;
      github.state.seen = [];
      await assert.rejects(driver.call("install_skill_unified", { skill: wanted, currentApp: "claude" }), reason);
      assert.deepEqual(await driver.call("get_installed_skills"), []);
      assert.ok(!existsSync(join(home, ".quilvane/skills/pdf")));
      const tried = github.state.seen.map((url) => /\/archive\/refs\/heads\/(.+)\.zip$/.exec(url)?.[1]).filter(Boolean);
      assert.deepEqual(tried, ["dev", "main", "master"], mode);
    }
    github.state.mode = "normal";
    const installed = await driver.call("install_skill_unified", { skill: wanted, currentApp: "claude" });
    assert.equal(installed.repoBranch, "main");
    assert.equal(installed.directory, "pdf");
    assert.match(readFileSync(join(home, ".quilvane/skills/pdf/SKILL.md"), "utf8"), /Version 1/);
    assert.ok(lstatSync(join(home, ".claude/skills/pdf")).isSymbolicLink());
    assert.equal(readlinkSync(join(home, ".claude/skills/pdf")), join(home, ".quilvane/skills/pdf"));

    assert.deepEqual(await driver.call("check_skill_updates"), []);
    github.state.branches.main = zipOf(skillFiles(2));
    const updates = await driver.call("check_skill_updates");
    assert.deepEqual(updates.map((update) => [update.id, update.currentHash, typeof update.remoteHash]),
      [[installed.id, installed.contentHash, "string"]]);
    // Codex gets a copy, which the user then edits: the update backs the edit up before it replaces the copy.
    const settings = await driver.call("get_settings");
    await driver.call("save_settings", { settings: { ...settings, skillSyncMethod: "copy" } });
    await driver.call("toggle_skill_app", { id: installed.id, app: "codex", enabled: true });
    assert.ok(!lstatSync(join(home, ".codex/skills/pdf")).isSymbolicLink());
    writeFileSync(join(home, ".codex/skills/pdf/mine.md"), "my own notes");

    // Without a backup of the old version there is no update.
    writeFileSync(join(home, ".quilvane/skill-backups"), "in the way");
    await assert.rejects(driver.call("update_skill", { id: installed.id }));
    assert.match(readFileSync(join(home, ".quilvane/skills/pdf/SKILL.md"), "utf8"), /Version 1/);
    rmSync(join(home, ".quilvane/skill-backups"));
    const updated = await driver.call("update_skill", { id: installed.id });
    // The skill of the same key, not the other folder of the same name.
    assert.match(readFileSync(join(home, ".quilvane/skills/pdf/SKILL.md"), "utf8"), /Version 2/);
    assert.equal(updated.contentHash, updates[0].remoteHash);
    assert.ok(updated.updatedAt > 0);
    assert.deepEqual(await driver.call("check_skill_updates"), []);
    // The old version went into a backup first, and so did the user's edited copy in Codex.
    const backups = await driver.call("get_skill_backups");
    assert.equal(backups.length, 2);
    const edited = backups.find((backup) => backup.sourcePath === join(home, ".codex/skills/pdf"));
    assert.ok(edited, JSON.stringify(backups));
    assert.equal(readFileSync(join(edited.backupPath, "skill/mine.md"), "utf8"), "my own notes");
    assert.match(readFileSync(join(home, ".codex/skills/pdf/SKILL.md"), "utf8"), /Version 2/);

    const found = await driver.call("search_skills_sh", { query: "pdf & docs", limit: 10, offset: 0 });
    assert.equal(found.totalCount, 3);
    assert.equal(found.query, "pdf & docs");
    assert.deepEqual(found.skills.map((item) => [item.key, item.repoOwner, item.repoName, item.readmeUrl]),
      [["acme/tools/pdf", "acme", "tools", `${github.origin}/acme/tools`]]);
    assert.ok(github.state.seen.includes("/api/search?q=pdf+%26+docs&limit=10&offset=0"));
  } finally {
    await driver.quit();
    github.server.close();
  }
});

test("a skill archive is read whatever its method, and one whose checksum is wrong installs nothing", async () => {
  const driver = await Driver.start();
  try {
    const home = driver.home;
    const text = (method) => `---\nname: m${method}\n---\n${"words of the skill ".repeat(200)}${method}\n`;
    const methods = [0, 8, 12, 93, 95];
    writeFileSync(join(home, "methods.zip"), zipWithMethods(methods.map((method) => ({ name: `m${method}/SKILL.md`, content: text(method), method }))));
    const installed = await driver.call("install_skills_from_zip", { filePath: join(home, "methods.zip"), currentApp: "codex" });
    assert.deepEqual(installed.map((skill) => skill.directory).sort(), methods.map((method) => `m${method}`).sort());
    for (const method of methods) assert.equal(readFileSync(join(home, `.quilvane/skills/m${method}/SKILL.md`), "utf8"), text(method));

    writeFileSync(join(home, "broken.zip"), zipWithMethods([{ name: "bad/SKILL.md", content: text(8), method: 8, crc: 12345 }]));
    await assert.rejects(driver.call("install_skills_from_zip", { filePath: join(home, "broken.zip"), currentApp: "codex" }));
    assert.ok(!existsSync(join(home, ".quilvane/skills/bad")));
    assert.equal((await driver.call("get_installed_skills")).length, methods.length);
  } finally {
    await driver.quit();
  }
});

// The real Claude Code, in a home where Quilvane placed a skill, tells the provider about that skill; once the
// skill is turned off for Claude Code it no longer does.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Driver } from "./support/driver.mjs";
import { FakeProvider } from "./support/fake-provider.mjs";
import { runTool } from "./support/real-clients.mjs";
import { zipOf } from "./support/zip.mjs";

const KEY = "sk-e2e-skills-key";
const NAME = "marker-haiku";
const DESCRIPTION = "Turns the words of a marker file into a haiku 5b1e9c";

/** Whether any request of Claude Code's to the model named the skill and its description. */
function namesSkill(provider, from) {
  return provider.requests.slice(from).some((request) => {
    const text = JSON.stringify(request.body ?? {});
    return text.includes(NAME) && text.includes(DESCRIPTION);
  });
}

test("Claude Code tells its provider about a skill Quilvane turned on for it, and not once it is off", async () => {
  const provider = await FakeProvider.start({ key: KEY });
  const driver = await Driver.start();
  try {
    const home = driver.home;
    await driver.call("add_provider", {
      app: "claude",
      provider: { id: "fake", name: "Fake", settingsConfig: { env: { ANTHROPIC_BASE_URL: provider.url, ANTHROPIC_AUTH_TOKEN: KEY } } },
    });
    await driver.call("switch_provider", { app: "claude", id: "fake" });
    const zip = join(home, "skill.zip");
    writeFileSync(zip, zipOf({ [`${NAME}/SKILL.md`]: `---\nname: ${NAME}\ndescription: ${DESCRIPTION}\n---\nWrite a haiku.\n` }));
    const [skill] = await driver.call("install_skills_from_zip", { filePath: zip, currentApp: "claude" });

    const on = await runTool("claude", home, "Read marker.txt and tell me what it says.", { "marker.txt": "marker\n" });
    assert.equal(on.code, 0, on.output);
    assert.ok(namesSkill(provider, 0), `no request named the skill: ${on.output}`);

    await driver.call("toggle_skill_app", { id: skill.id, app: "claude", enabled: false });
    const seen = provider.requests.length;
    const off = await runTool("claude", home, "Read marker.txt and tell me what it says.", { "marker.txt": "marker\n" });
    assert.equal(off.code, 0, off.output);
    assert.ok(provider.requests.length > seen);
    assert.ok(!namesSkill(provider, seen), "a request still named the skill after it was turned off");
  } finally {
    await driver.quit();
    await provider.close();
  }
});

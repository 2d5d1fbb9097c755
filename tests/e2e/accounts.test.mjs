import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { Driver } from "./support/driver.mjs";
import { serveVendors } from "./support/fake-vendor.mjs";

test("each kind of account signs in through the driver, survives a restart and is gone after log-out", async () => {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  const { server } = await serveVendors(home, mkdtempSync(join(tmpdir(), "quilvane-ca-")));
  const stores = { github_copilot: "copilot_auth.json", codex_oauth: "codex_oauth_auth.json", xai_oauth: "xai_oauth_auth.json" };
  try {
    const first = await Driver.start({ home });
    for (const provider of Object.keys(stores)) {
      const code = await first.call("auth_start_login", { authProvider: provider });
      assert.equal(code.provider, provider);
      const account = await first.call("auth_poll_for_account", { authProvider: provider, deviceCode: code.device_code });
      assert.equal(account.is_default, true, provider);
      const file = join(home, ".quilvane", stores[provider]);
      assert.equal(statSync(file).mode & 0o777, 0o600, `${provider} store is for its owner only`);
    }
    await first.quit();

    const second = await Driver.start({ home });
    const logins = {};
    for (const provider of Object.keys(stores)) {
      const status = await second.call("auth_get_status", { authProvider: provider });
      assert.equal(status.authenticated, true, provider);
      logins[provider] = status.accounts.map((account) => account.login);
    }
    assert.deepEqual(logins, { github_copilot: ["octocat"], codex_oauth: ["dev@example.com"], xai_oauth: ["grok@example.com"] });
    assert.equal(await second.call("copilot_get_token"), "copilot-e2e-secret");
    for (const provider of Object.keys(stores)) {
      assert.equal(await second.call("auth_logout", { authProvider: provider }), null);
      assert.equal(existsSync(join(home, ".quilvane", stores[provider])), false, provider);
    }
    await second.quit();

    const log = readFileSync(join(home, ".quilvane", "logs", "quilvane.log"), "utf8");
    for (const secret of ["gho_e2e_secret", "copilot-e2e-secret", "cx-e2e-access", "cx-e2e-refresh", "xai-e2e-refresh"]) {
      assert.equal(log.includes(secret), false, `${secret} stays out of the log`);
    }
  } finally {
    server.close();
    rmSync(home, { recursive: true, force: true });
  }
});

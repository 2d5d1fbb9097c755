// A device-code sign-in done in the front end, in Chromium against the real driver, with a vendor of our own
// on loopback: the code is shown to copy, the account arrives as the default, and it can be removed.
//
//   node --test tests/e2e/ui-accounts.test.mjs
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { UiSession, missingCommands, withUi } from "./support/ui_page.mjs";

/** A certificate for 127.0.0.1 and the authority that signed it. */
function certificates() {
  const folder = mkdtempSync(join(tmpdir(), "quilvane-ca-"));
  const run = (...args) => execFileSync("openssl", args, { cwd: folder, stdio: "ignore" });
  run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test Authority", "-keyout", "ca.key", "-out", "ca.pem");
  run("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr");
  writeFileSync(join(folder, "san.ext"), "subjectAltName=IP:127.0.0.1\n");
  run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.pem");
  const read = (name) => readFileSync(join(folder, name));
  const made = { authority: read("ca.pem"), key: read("server.key"), cert: read("server.pem") };
  rmSync(folder, { recursive: true, force: true });
  return made;
}

/** Points every vendor's sign-in of `home` at `host`. */
const vendorsAt = (home, host) =>
  writeFileSync(join(home, "oauth-vendors.json"), JSON.stringify({ githubDomain: host, githubApiBaseUrl: `https://${host}`, copilotApiBaseUrl: `https://${host}`, openaiAuthHost: host, xaiAuthHost: host }));

/** Opens Accounts in a session over `home` and presses GitHub Copilot's Sign in, which fails; `run` gets the
 * page and the region's alert. */
async function withGitHubSignInFailed(home, run) {
  await withUi({ home, locale: "en-US" }, async (ui) => {
    const { page } = ui;
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Accounts" }).click();
    const github = page.getByRole("region", { name: "GitHub Copilot" });
    await github.getByRole("button", { name: "Sign in" }).click();
    await run(page, github.getByRole("alert"));
  });
}

const missing = missingCommands("auth_get_status", "auth_start_login", "auth_poll_for_account", "auth_remove_account");

test("a GitHub account is signed in with the code the page shows, becomes the default, and is removed", { skip: missing.length ? `the core has no ${missing.join(", ")} yet` : false }, async () => {
  const made = certificates();
  let polls = 0;
  // GitHub's device flow, approved at the second poll so that the page shows its waiting state first.
  const vendor = createServer({ key: made.key, cert: made.cert }, (request, response) => {
    request.resume();
    request.on("end", () => {
      const reply = (value) => {
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(JSON.stringify(value));
      };
      const origin = `https://127.0.0.1:${vendor.address().port}`;
      if (request.url === "/login/device/code") return reply({ device_code: "dev-1", user_code: "QV12-3456", verification_uri: `${origin}/device`, expires_in: 900, interval: 1 });
      if (request.url === "/login/oauth/access_token") return reply(++polls < 2 ? { error: "authorization_pending" } : { access_token: "gho_ui_secret" });
      if (request.url === "/user") return reply({ login: "octocat", id: 42 });
      if (request.url === "/copilot_internal/v2/token") return reply({ token: "copilot-ui-secret", expires_at: Math.floor(Date.now() / 1000) + 3600 });
      response.writeHead(404);
      response.end();
    });
  });
  await new Promise((done) => vendor.listen(0, "127.0.0.1", done));
  const host = `127.0.0.1:${vendor.address().port}`;
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  writeFileSync(join(home, "trust-roots.pem"), made.authority);
  vendorsAt(home, host);
  const ui = await UiSession.start({ home });
  try {
    const { page } = ui;
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Accounts" }).click();
    const github = page.getByRole("region", { name: "GitHub Copilot" });
    await github.getByText("No accounts").waitFor();
    await github.getByRole("button", { name: "Sign in" }).click();
    await github.getByLabel("Sign-in code").filter({ hasText: "QV12-3456" }).waitFor();
    await github.getByText(`https://${host}/device`).waitFor();
    await github.getByRole("listitem").filter({ hasText: "octocat" }).getByText("Default").waitFor({ timeout: 15000 });
    assert.ok(polls >= 2, "the page asked again while the sign-in was pending");
    assert.equal(await github.getByLabel("Sign-in code").count(), 0, "the code is gone once the account is there");

    await github.getByRole("listitem").filter({ hasText: "octocat" }).getByRole("button", { name: "Remove" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Remove" }).click();
    await github.getByText("No accounts").waitFor();
    assert.deepEqual((await ui.driver.call("auth_get_status", { authProvider: "github_copilot" })).accounts, []);
    assert.doesNotMatch(await page.locator("main").innerText(), /gho_ui_secret|copilot-ui-secret/);
  } finally {
    await ui.close();
    vendor.close();
    rmSync(home, { recursive: true, force: true });
  }
});

test("a sign-in GitHub refuses is told in the English window in English, GitHub's answer kept under Details", { skip: missing.length ? `the core has no ${missing.join(", ")} yet` : false }, async () => {
  const made = certificates();
  const vendor = createServer({ key: made.key, cert: made.cert }, (request, response) => {
    request.resume();
    request.on("end", () => {
      response.writeHead(503, { "Content-Type": "text/plain" });
      response.end("device flow paused");
    });
  });
  await new Promise((done) => vendor.listen(0, "127.0.0.1", done));
  const host = `127.0.0.1:${vendor.address().port}`;
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  writeFileSync(join(home, "trust-roots.pem"), made.authority);
  vendorsAt(home, host);
  try {
    await withGitHubSignInFailed(home, async (page, alert) => {
      await alert.getByText("The sign-in did not go through").waitFor();
      assert.doesNotMatch(await alert.innerText(), /[\u3400-\u9fff]/);
      await alert.getByText("Details", { exact: true }).click();
      await alert.getByText(/device flow paused/).waitFor();
      await page.screenshot({ path: join(tmpdir(), "quilvane-signin-refused.png") });
    });
  } finally {
    vendor.close();
    rmSync(home, { recursive: true, force: true });
  }
});

test("a sign-in that reaches no server says so and what to do, the raw reason kept under Details", { skip: missing.length ? `the core has no ${missing.join(", ")} yet` : false }, async () => {
  // A port nothing listens on: the connection is refused, as with a host that does not resolve.
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  vendorsAt(home, "127.0.0.1:9");
  try {
    await withGitHubSignInFailed(home, async (page, alert) => {
      await alert.getByText("The server could not be reached: this computer found no way to it").waitFor();
      await alert.getByText(/Check the network connection/).waitFor();
      assert.doesNotMatch(await alert.innerText(), /[\u3400-\u9fff]/);
      assert.match(await alert.textContent(), /127\.0\.0\.1/, "the raw reason stays in the note");
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("a provider's account is chosen from the accounts signed in, or left to the default", async () => {
  const { serveVendors } = await import("./support/fake-vendor.mjs");
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  const vendor = await serveVendors(home, mkdtempSync(join(tmpdir(), "quilvane-ca-")));
  try {
    await withUi({ home, locale: "en-US" }, async (ui) => {
      const { page, driver } = ui;
      const code = await driver.call("auth_start_login", { authProvider: "github_copilot" });
      const account = await driver.call("auth_poll_for_account", { authProvider: "github_copilot", deviceCode: code.device_code });
      await page.getByRole("button", { name: "Add provider" }).click();
      const dialog = page.getByRole("dialog", { name: /Add a provider/ });
      await dialog.getByLabel("Name").fill("Bound");
      await dialog.getByLabel("Address (base URL)").fill("https://relay.example");
      await dialog.getByLabel("API key", { exact: true }).fill("sk-bound");
      await dialog.getByRole("button", { name: /More options/ }).click();
      await dialog.getByLabel("Account", { exact: true }).selectOption("github_copilot");
      const choice = dialog.getByLabel("Signed-in account");
      assert.equal(await choice.evaluate((element) => element.tagName), "SELECT", "a list, not a field to type an id in");
      await choice.locator("option", { hasText: account.login }).waitFor({ state: "attached" });
      assert.deepEqual(await choice.locator("option").allTextContents(), ["The default account", `${account.login} (default)`]);
      await choice.selectOption(account.id);
      await dialog.getByRole("button", { name: "Save" }).click();
      await dialog.waitFor({ state: "detached" });
      const saved = Object.values(await driver.call("get_providers", { app: "claude" })).find((provider) => provider.name === "Bound");
      assert.deepEqual(saved.meta.authBinding, { source: "managed_account", authProvider: "github_copilot", accountId: account.id });
      assert.deepEqual(ui.pageErrors, []);
    });
  } finally {
    vendor.server.close();
    rmSync(home, { recursive: true, force: true });
  }
});

// A provider that fails, in Chromium against the real driver at 640x480: its reason in the failover queue is read
// whole and explained with what to do in both languages, its breaker opening and each later failure raise a
// notice, and turning failover on says which provider it made current.
//
//   QUILVANE_BUILD=build/asan node --test tests/e2e/ui-failures-told.test.mjs
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { test } from "node:test";

import { askProxy, jsonUpstream } from "./support/messages.mjs";
import { UiSession, artifactsFolder, textsCutShort } from "./support/ui_page.mjs";
import { zipOf } from "./support/zip.mjs";

const WORDS = {
  en: { screens: "Screens", proxy: "Proxy", explained: "The last request failed; the upstream's words are under Details.", open: "Breaker open: skipped for now", closed: "Breaker closed", notice: "A request through the proxy failed", autoFailover: "Fail over automatically", madeCurrent: "Failover is on: Claude Code now uses Down, the first of its queue.", breaker: "Claude Code's requests no longer go to Down after its failures; the proxy tries it again later." },
  zh: { screens: "页面", proxy: "代理", explained: "上一个请求失败；上游的原话见“详情”。", open: "熔断器打开：暂时跳过", closed: "熔断器关闭", notice: "一个经过代理的请求失败了", autoFailover: "自动故障转移", madeCurrent: "故障转移已开启：Claude Code 现在使用队列中的第一个供应商 Down。", breaker: "Down 多次失败后，Claude Code 的请求不再发往它；代理稍后会再试。" },
};

/**
 * Claude Code's providers `queue` ([id, name, address] each, the first current), in its failover queue in that
 * order, behind the proxy started on a free port of 127.0.0.1 that has taken Claude Code over.
 */
async function queueBehindTheProxy(driver, queue) {
  const config = await driver.call("get_global_proxy_config");
  await driver.call("update_global_proxy_config", { config: { ...config, listenAddress: "127.0.0.1", listenPort: 0 } });
  for (const [id, name, url] of queue) {
    await driver.call("add_provider", { app: "claude", provider: { id, name, settingsConfig: { env: { ANTHROPIC_AUTH_TOKEN: `sk-${id}`, ANTHROPIC_BASE_URL: url } } } });
  }
  await driver.call("switch_provider", { app: "claude", id: queue[0][0] });
  await driver.call("start_proxy_server");
  await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
  for (const [id] of queue) await driver.call("add_to_failover_queue", { appType: "claude", providerId: id });
}

for (const language of ["en", "zh"]) {
  test(`a failing provider's reason is read whole and explained, its breaker opening and later failures are told, and failover's new current provider is named (${language})`, async () => {
    // An upstream whose error is longer than any line of the queue.
    const detail = "the upstream's own account of what went wrong, ".repeat(12);
    const down = await jsonUpstream(500, { error: { type: "api_error", message: detail } });
    const ui = await UiSession.start({ locale: language === "en" ? "en-US" : "zh-CN" });
    const words = WORDS[language];
    try {
      const { page, driver } = ui;
      await page.setViewportSize({ width: 640, height: 480 });
      await queueBehindTheProxy(driver, [["down", "Down", `http://127.0.0.1:${down.address().port}`], ["up", "Up", "http://127.0.0.1:9"]]);
      // The breaker opens after two failures, which the window tells wherever the person is.
      const breaker = await driver.call("get_proxy_config_for_app", { appType: "claude" });
      await driver.call("update_proxy_config_for_app", { config: { ...breaker, circuitFailureThreshold: 2 } });
      const proxy = JSON.parse(readFileSync(join(driver.home, ".claude/settings.json"), "utf8")).env.ANTHROPIC_BASE_URL;
      const ask = () => askProxy(proxy).then((reply) => reply.text());
      await ask();
      await ask();
      await page.getByRole("status").getByText(words.breaker).waitFor({ timeout: 15000 });

      await page.getByRole("navigation", { name: words.screens }).getByRole("button", { name: new RegExp(`^${words.proxy}`) }).click();
      const reason = page.locator(".health-error").first();
      await reason.getByText(words.explained).waitFor({ timeout: 15000 });
      assert.deepEqual(await page.evaluate(textsCutShort), [], "no text of the screen is cut");
      // The upstream's own words are there whole under Details, and still within the screen.
      await reason.locator("summary").click();
      await reason.getByText(/account of what went wrong/).waitFor();
      assert.deepEqual(await page.evaluate(textsCutShort), []);

      // The breaker's badge is the proxy's own: open now, and closed once a new start of the proxy has a breaker
      // that let nothing fail yet, though the stored health still counts the failures.
      const downRow = page.locator("tr").filter({ hasText: "Down" }).first();
      await downRow.getByText(words.open).waitFor({ timeout: 15000 });

      // A failure after the screen opened is told in a notice too. Those before it are told in the same words if the
      // page had seen the proxy run before them, and a notice of theirs may still be shown: each is dismissed first.
      const failedNotice = page.getByRole("status").locator(".notice").filter({ hasText: words.notice });
      while (await failedNotice.count()) await failedNotice.first().getByRole("button").click();
      await ask();
      await failedNotice.first().waitFor({ timeout: 15000 });

      // Failover turned on: the queue's first provider becomes current, and the window names it.
      await driver.call("switch_provider", { app: "claude", id: "up" });
      await page.getByRole("switch", { name: words.autoFailover }).first().click();
      await page.getByRole("status").getByText(words.madeCurrent).waitFor({ timeout: 15000 });
      assert.equal(await driver.call("get_current_provider", { app: "claude" }), "down");

      // Giving the last tool back stops the proxy.
      await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: false });
      if (await driver.call("is_proxy_running")) await driver.call("stop_proxy_server");
      await driver.call("start_proxy_server");
      await downRow.getByText(words.closed).waitFor({ timeout: 15000 });
    } finally {
      await ui.close();
      down.close();
    }
  });
}

const FAILURE_WORDS = {
  en: {
    skills: "Skills", installZip: "Install from ZIP", switchTo: "Switch to Gone",
    noSkill: "The ZIP holds no skill: none of its folders has a SKILL.md. Choose a ZIP with a skill's folder in it.",
    gone: "The provider Gone no longer exists: it was deleted meanwhile.",
  },
  zh: {
    skills: "技能", installZip: "从 ZIP 安装", switchTo: "切换到 Gone",
    noSkill: "该 ZIP 中没有技能：其中没有任何文件夹含有 SKILL.md。请选择含有技能文件夹的 ZIP。",
    gone: "供应商 Gone 已不存在：它在此期间被删除了。",
  },
};

for (const language of ["en", "zh"]) {
  test(`a ZIP without a skill and a switch to a provider deleted meanwhile are told in the ${language} window's words, the core's text under Details`, async () => {
    const ui = await UiSession.start({ locale: language === "en" ? "en-US" : "zh-CN" });
    const words = FAILURE_WORDS[language];
    try {
      const { page, driver } = ui;
      for (const [id, name] of [["kept", "Kept"], ["gone", "Gone"]]) {
        await driver.call("add_provider", { app: "claude", provider: { id, name, settingsConfig: { env: { ANTHROPIC_AUTH_TOKEN: `sk-${id}`, ANTHROPIC_BASE_URL: "http://127.0.0.1:9" } } } });
      }
      await driver.call("switch_provider", { app: "claude", id: "kept" });
      await page.reload();
      // Deleted behind the window's back, then chosen in it.
      await page.getByRole("button", { name: words.switchTo }).waitFor();
      await driver.call("delete_provider", { app: "claude", id: "gone" });
      await page.getByRole("button", { name: words.switchTo }).click();
      const refused = page.getByRole("alert").filter({ hasText: words.gone });
      await refused.waitFor();
      assert.equal(await refused.locator("details").count(), 1, "the core's text stays under Details");
      // Named as its card named it, and the card goes with it.
      assert.equal(await refused.locator(".note-what").innerText(), words.gone);
      await page.getByRole("button", { name: words.switchTo }).waitFor({ state: "detached" });
      // The card it was chosen on is gone: the focus is on the note that says why, not left on the page's body.
      await page.waitForFunction(() => document.activeElement !== document.body && document.activeElement?.querySelector("[role=alert]"), null, { timeout: 5000 });
      if (language === "en") assert.doesNotMatch(await refused.locator(".note-what").innerText(), /[\u3400-\u9fff]/);
      await page.screenshot({ path: join(artifactsFolder(), `switch-deleted-provider-${language}.png`) });

      const zip = join(driver.home, "no-skill.zip");
      writeFileSync(zip, zipOf({ "notes/README.md": "no skill in here" }));
      await page.getByRole("navigation").getByRole("button", { name: words.skills }).click();
      await page.getByRole("button", { name: words.installZip }).click();
      for (let tries = 0; !driver.shellLines.some((line) => line.shell === "choose_file"); tries += 1) {
        assert.ok(tries < 100, "the file chooser was asked for");
        await new Promise((done) => setTimeout(done, 100));
      }
      await driver.shell("file", { path: zip });
      const said = page.getByRole("alert").filter({ hasText: words.noSkill });
      await said.waitFor();
      assert.doesNotMatch(await said.locator(".note-what").innerText(), /NO_SKILLS_IN_ZIP|\{"code"/);
      await page.screenshot({ path: join(artifactsFolder(), `skill-zip-without-skill-${language}.png`) });
      assert.deepEqual(ui.pageErrors, []);
    } finally {
      await ui.close();
    }
  });
}

// An address check the core refuses is said in the window's words of the kind it told, beside the core's own text
// under Details, where the badge said only that the reason was under Details.
const CHECK_WORDS = {
  en: { check: "Check address of No address", said: "The provider's settings for Claude Code have no base URL. Edit the provider and fill it in." },
  zh: { check: "检测地址：No address", said: "这个供应商的 Claude Code 设置缺少 base URL。请编辑供应商并填写它。" },
};

for (const language of ["en", "zh"]) {
  test(`an address check refused for a provider without an address is told in the ${language} window's words, the core's text under Details`, async () => {
    const ui = await UiSession.start({ locale: language === "en" ? "en-US" : "zh-CN" });
    const words = CHECK_WORDS[language];
    try {
      const { page, driver } = ui;
      await driver.call("add_provider", { app: "claude", provider: { id: "no-address", name: "No address", settingsConfig: { env: { ANTHROPIC_AUTH_TOKEN: "sk-n" } } } });
      await page.reload();
      await page.getByRole("button", { name: words.check }).click();
      const said = page.locator(".stream-check .badge.bad").filter({ hasText: words.said });
      await said.waitFor();
      await said.locator("summary").click();
      await said.getByText("Failed to extract base_url: base URL is missing").waitFor();
      await page.screenshot({ path: join(artifactsFolder(), `address-check-refused-${language}.png`) });
      assert.deepEqual(ui.pageErrors, []);
    } finally {
      await ui.close();
    }
  });
}

// What the proxy judged of an attempt is in the window's words, its own text under Details; an upstream's words
// stand as they came.
const ATTEMPT_WORDS = {
  en: { proxy: "Proxy", how: "The last request failed at every provider it tried:", busy: "Busy answered with status 503: overloaded right now", away: "Away could not be reached: no connection could be made", slow: "Slow did not answer in time (no answer came within the time allowed).", details: "Details", chinese: false },
  zh: { proxy: "代理", how: "上一个请求在尝试过的每个供应商处都失败了：", busy: "Busy 返回状态码 503：overloaded right now", away: "无法连接 Away：无法建立连接", slow: "Slow 未能及时回答（在允许的时间内没有回答）。", details: "详情", chinese: true },
};

for (const language of ["en", "zh"]) {
  test(`a request that no provider could answer is told attempt by attempt in the ${language} window's words: the provider, the status or the connection's error`, async () => {
    const busy = await jsonUpstream(503, { type: "error", error: { type: "overloaded_error", message: "overloaded right now" } });
    // Takes the request and never answers.
    const slow = createServer(() => {});
    await new Promise((done) => slow.listen(0, "127.0.0.1", done));
    const ui = await UiSession.start({ locale: language === "en" ? "en-US" : "zh-CN" });
    const words = ATTEMPT_WORDS[language];
    try {
      const { page, driver } = ui;
      const at = (server) => `http://127.0.0.1:${server.address().port}`;
      await queueBehindTheProxy(driver, [["busy", "Busy", at(busy)], ["away", "Away", "http://127.0.0.1:9"], ["slow", "Slow", at(slow)]]);
      await driver.call("set_auto_failover_enabled", { appType: "claude", enabled: true });
      await driver.call("update_proxy_config_for_app", { config: { ...(await driver.call("get_proxy_config_for_app", { appType: "claude" })), nonStreamingTimeout: 1 } });
      const proxy = JSON.parse(readFileSync(join(driver.home, ".claude/settings.json"), "utf8")).env.ANTHROPIC_BASE_URL;
      await askProxy(proxy).then((reply) => reply.text());
      await page.getByRole("navigation", { name: language === "en" ? "Screens" : "页面" }).getByRole("button", { name: new RegExp(`^${words.proxy}`) }).click();
      const told = page.locator(".request-failure");
      await told.getByText(words.how).waitFor({ timeout: 15000 });
      const items = told.locator("li");
      // Each line as it reads with its Details folded.
      const lines = await items.evaluateAll((all) => all.map((item) => [...item.childNodes].filter((node) => node.nodeName !== "DETAILS").map((node) => node.textContent).join("")));
      assert.deepEqual([...lines].sort(), [words.away, words.busy, words.slow].sort(), lines.join("\n"));
      // The proxy's own account of the attempts it judged is kept, in English, under Details; the upstream's
      // words have no fold of their own.
      for (const [name, kept] of [["Away", /connect/i], ["Slow", /timed out/i]]) {
        const item = items.filter({ hasText: name });
        await item.getByText(words.details).click();
        assert.match(await item.locator("details").innerText(), kept);
      }
      assert.equal(await items.filter({ hasText: "Busy" }).locator("details").count(), 0);
      // Nothing of the other language in what the screen words itself.
      const text = lines.join("\n").replace(/Busy|Away|Slow|overloaded right now/g, "");
      assert.equal(/[\u4e00-\u9fff]/.test(text), words.chinese, text);
      if (words.chinese) assert.doesNotMatch(text, /[A-Za-z]/);
      await page.screenshot({ path: join(artifactsFolder(), `request-failure-${language}.png`) });
      assert.deepEqual(ui.pageErrors, []);
    } finally {
      await ui.close();
      busy.close();
      slow.closeAllConnections();
      slow.close();
    }
  });
}

const BROKE_OFF_WORDS = {
  en: { proxy: "Proxy", how: "The last answer broke off after it began:", line: "Cut failed: the connection to the provider broke during the answer", details: "Details", chinese: false },
  zh: { proxy: "代理", how: "上一个回答在开始后中断了：", line: "Cut 失败：回答途中与供应商的连接断开了", details: "详情", chinese: true },
};

for (const language of ["en", "zh"]) {
  test(`an answer whose connection broke after it began is told in the ${language} window's words, the proxy's account under Details`, async () => {
    // Begins a streamed answer, then drops the connection in its midst.
    const cut = createServer((request, response) => {
      request.resume();
      request.on("end", () => {
        response.writeHead(200, { "Content-Type": "text/event-stream" });
        const event = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
        response.write(event("message_start", { type: "message_start", message: { id: "msg_1", type: "message", role: "assistant", model: "m", content: [], stop_reason: null, usage: { input_tokens: 1, output_tokens: 0 } } }));
        response.write(event("content_block_start", { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }));
        response.write(event("content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "half an ans" } }));
        setTimeout(() => response.socket.destroy(), 100);
      });
    });
    await new Promise((done) => cut.listen(0, "127.0.0.1", done));
    const ui = await UiSession.start({ locale: language === "en" ? "en-US" : "zh-CN" });
    const words = BROKE_OFF_WORDS[language];
    try {
      const { page, driver } = ui;
      await queueBehindTheProxy(driver, [["cut", "Cut", `http://127.0.0.1:${cut.address().port}`]]);
      const proxy = JSON.parse(readFileSync(join(driver.home, ".claude/settings.json"), "utf8")).env.ANTHROPIC_BASE_URL;
      const asked = await fetch(`${proxy}/v1/messages`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" },
        body: JSON.stringify({ model: "m", max_tokens: 8, stream: true, messages: [{ role: "user", content: "hi" }] }),
      });
      assert.equal(asked.status, 200);
      await asked.text().catch(() => "");
      await page.getByRole("navigation", { name: language === "en" ? "Screens" : "页面" }).getByRole("button", { name: new RegExp(`^${words.proxy}`) }).click();
      const told = page.locator(".request-failure");
      await told.getByText(words.how).waitFor({ timeout: 15000 });
      const item = told.locator("li");
      const line = await item.evaluate((li) => [...li.childNodes].filter((node) => node.nodeName !== "DETAILS").map((node) => node.textContent).join(""));
      assert.equal(line, words.line);
      if (words.chinese) assert.doesNotMatch(line.replace("Cut", ""), /[A-Za-z]/);
      // The proxy's own account, in English, under Details.
      await item.getByText(words.details).click();
      const account = (await item.locator("details").innerText()).replace(words.details, "");
      assert.match(account, /\w/);
      assert.doesNotMatch(account, /[\u4e00-\u9fff]/, account);
      await page.screenshot({ path: join(artifactsFolder(), `broke-off-${language}.png`) });
      assert.deepEqual(ui.pageErrors, []);
    } finally {
      await ui.close();
      cut.closeAllConnections();
      cut.close();
    }
  });
}

const STORED_WORDS = {
  en: { proxy: "Proxy", usage: "Usage", quiet: "no first byte came within 2 s", cut: "the connection to the provider broke during the answer", other: "The last request failed", chinese: false },
  zh: { proxy: "代理", usage: "用量", quiet: "2 秒内没有收到首个字节", cut: "回答途中与供应商的连接断开了", other: "上一个请求失败", chinese: true },
};

for (const language of ["en", "zh"]) {
  test(`a failure the proxy judged is worded in the ${language} window's language where it is stored: the queue's health row and the request's details`, async () => {
    // The first request's answer breaks off after it began; the second is never answered at all.
    let asked = 0;
    const provider = createServer((request, response) => {
      request.resume();
      request.on("end", () => {
        if (++asked > 1) return;
        response.writeHead(200, { "Content-Type": "text/event-stream" });
        const event = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
        response.write(event("message_start", { type: "message_start", message: { id: "msg_1", type: "message", role: "assistant", model: "m", content: [], stop_reason: null, usage: { input_tokens: 1, output_tokens: 0 } } }));
        response.write(event("content_block_start", { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }));
        setTimeout(() => response.socket.destroy(), 100);
      });
    });
    await new Promise((done) => provider.listen(0, "127.0.0.1", done));
    const ui = await UiSession.start({ locale: language === "en" ? "en-US" : "zh-CN" });
    const words = STORED_WORDS[language];
    try {
      const { page, driver } = ui;
      await page.setViewportSize({ width: 900, height: 700 });
      await queueBehindTheProxy(driver, [["flaky", "Flaky", `http://127.0.0.1:${provider.address().port}`]]);
      await driver.call("update_proxy_config_for_app", { config: { ...(await driver.call("get_proxy_config_for_app", { appType: "claude" })), streamingFirstByteTimeout: 2 } });
      const proxy = JSON.parse(readFileSync(join(driver.home, ".claude/settings.json"), "utf8")).env.ANTHROPIC_BASE_URL;
      const ask = () =>
        fetch(`${proxy}/v1/messages`, {
          method: "POST",
          headers: { "Content-Type": "application/json", "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" },
          body: JSON.stringify({ model: "m", max_tokens: 8, stream: true, messages: [{ role: "user", content: "hi" }] }),
        }).then((reply) => reply.text().catch(() => ""));
      await ask();
      await ask();
      assert.equal(asked, 2);
      // What the window words itself, without what a fold holds.
      const worded = (locator) => locator.evaluate((at) => [...at.querySelectorAll(".core-line > span")].map((span) => span.textContent).join("\n"));
      const inOneLanguage = (text) => {
        assert.equal(/[\u4e00-\u9fff]/.test(text), words.chinese, text);
        if (words.chinese) assert.doesNotMatch(text.replace(/\d+/g, ""), /[A-Za-z]/, text);
      };

      // The health row words the provider's last failure, its seconds with it; the proxy's text is under Details.
      await page.getByRole("navigation", { name: language === "en" ? "Screens" : "页面" }).getByRole("button", { name: new RegExp(`^${words.proxy}`) }).click();
      const health = page.locator(".health-error").first();
      await health.getByText(words.quiet).waitFor({ timeout: 15000 });
      const said = await worded(health);
      assert.equal(said, words.quiet);
      assert.doesNotMatch(said, new RegExp(words.other));
      inOneLanguage(said);
      assert.equal(await health.locator("details").count(), 1);
      await health.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(artifactsFolder(), `health-row-${language}.png`) });

      // Each request's details word what went wrong with it.
      await page.getByRole("navigation", { name: language === "en" ? "Screens" : "页面" }).getByRole("button", { name: new RegExp(`^${words.usage}`) }).click();
      const opens = page.getByRole("button", { name: language === "en" ? /^Details of the request at/ : /的请求详情$/ });
      await opens.nth(1).waitFor({ timeout: 15000 });
      const told = [];
      for (const at of [0, 1]) {
        await opens.nth(at).click();
        const dialog = page.getByRole("dialog");
        const happened = dialog.locator("dd").filter({ has: page.locator(".core-line") });
        await happened.waitFor({ timeout: 15000 });
        const text = await worded(happened);
        inOneLanguage(text);
        told.push(text);
        if (at === 0) await page.screenshot({ path: join(artifactsFolder(), `request-details-${language}.png`) });
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
      }
      assert.deepEqual(told, [words.quiet, words.cut]);
      assert.deepEqual(ui.pageErrors, []);
    } finally {
      await ui.close();
      provider.closeAllConnections();
      provider.close();
    }
  });
}

const LISTEN_WORDS = {
  en: { screens: "Screens", proxy: "Proxy", address: "Listen address", port: "Port", save: "Save", badAddress: "“999.1.1.1” is not an IP address: give one such as 127.0.0.1, 0.0.0.0 or ::1. Nothing was saved.", badPort: "The port is a whole number from 1 to 65535 (0 picks any free port). Nothing was saved." },
  zh: { screens: "页面", proxy: "代理", address: "监听地址", port: "端口", save: "保存", badAddress: "“999.1.1.1” 不是 IP 地址：请填写 127.0.0.1、0.0.0.0 或 ::1 这样的地址。未保存。", badPort: "端口须为 1 到 65535 的整数（0 表示任选一个空闲端口）。未保存。" },
};

for (const language of ["en", "zh"]) {
  test(`a listen address or port the proxy cannot use is refused on save, said in the ${language} window's words, and nothing is stored`, async () => {
    const ui = await UiSession.start({ locale: language === "en" ? "en-US" : "zh-CN" });
    const words = LISTEN_WORDS[language];
    try {
      const { page, driver } = ui;
      const before = await driver.call("get_global_proxy_config");
      await page.getByRole("navigation", { name: words.screens }).getByRole("button", { name: new RegExp(`^${words.proxy}`) }).click();
      const address = page.getByLabel(words.address, { exact: true });
      const port = page.getByLabel(words.port, { exact: true });
      await address.fill("999.1.1.1");
      await page.getByRole("button", { name: words.save, exact: true }).first().click();
      await page.getByRole("alert").filter({ hasText: words.badAddress }).waitFor();
      await address.fill("127.0.0.1");
      await port.fill("70000");
      await page.getByRole("button", { name: words.save, exact: true }).first().click();
      await page.getByRole("alert").filter({ hasText: words.badPort }).waitFor();
      assert.deepEqual(await driver.call("get_global_proxy_config"), before);
      // The core refuses it too, whoever asks, in both languages.
      const refused = await driver.request({ command: "update_global_proxy_config", args: { config: { ...before, listenAddress: "999.1.1.1" } } });
      assert.equal(refused.kind, "localized", JSON.stringify(refused));
      assert.match(refused.params.en, /not an IP address/);
      assert.deepEqual(await driver.call("get_global_proxy_config"), before);
      assert.deepEqual(ui.pageErrors, []);
    } finally {
      await ui.close();
    }
  });
}

import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { Driver } from "./support/driver.mjs";

test("the outbound proxy is stored trimmed, applied at the next start, and a bad one is refused", async () => {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  try {
    const first = await Driver.start({ home });
    assert.equal(await first.call("set_global_proxy_url", { url: "  http://127.0.0.1:3128 " }), null);
    await assert.rejects(
      first.call("set_global_proxy_url", { url: "ftp://10.0.0.1:2121" }),
      /Invalid proxy scheme 'ftp' in URL 'ftp:\/\/10\.0\.0\.1:2121'\. Supported: http, https, socks5, socks5h/,
    );
    await first.quit();

    const second = await Driver.start({ home });
    assert.equal(await second.call("get_global_proxy_url"), "http://127.0.0.1:3128");
    assert.deepEqual(await second.call("get_upstream_proxy_status"), {
      enabled: true,
      proxyUrl: "http://127.0.0.1:3128",
    });
    assert.ok(Array.isArray(await second.call("scan_local_proxies")));
    await second.quit();
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

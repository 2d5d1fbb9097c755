// Apache httpd with mod_dav on a free loopback port, as the user running the tests, with Basic authentication.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { freePort } from "./free_port.mjs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const modules = "/usr/lib/apache2/modules";

export { freePort };

async function waitFor(test, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!(await test())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 20));
  }
}

/** Starts the server; `url` is the WebDAV folder, `root` where its files lie, `requests()` the access log. */
export async function startWebDav({ user = "alice", password = "s3cret" } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "quilvane-webdav-"));
  const root = join(dir, "dav");
  mkdirSync(root);
  mkdirSync(join(dir, "locks"));
  execFileSync("htpasswd", ["-bc", join(dir, "users"), user, password], { stdio: "ignore" });
  const port = await freePort();
  const load = (name, file) => `LoadModule ${name}_module ${modules}/mod_${file ?? name}.so`;
  writeFileSync(
    join(dir, "httpd.conf"),
    [
      `ServerRoot "${dir}"`,
      "ServerName 127.0.0.1",
      `Listen 127.0.0.1:${port}`,
      `PidFile ${dir}/httpd.pid`,
      `ErrorLog ${dir}/error.log`,
      load("mpm_event"),
      load("authn_core"),
      load("authn_file"),
      load("authz_core"),
      load("authz_user"),
      load("auth_basic"),
      load("dav"),
      load("dav_fs"),
      `LogFormat "%m %U %>s %u" sync`,
      `CustomLog ${dir}/access.log sync`,
      `DavLockDB ${dir}/locks/lockdb`,
      `DocumentRoot ${root}`,
      `<Directory ${root}>`,
      "  Dav On",
      "  AuthType Basic",
      '  AuthName "sync"',
      `  AuthUserFile ${dir}/users`,
      "  Require valid-user",
      "</Directory>",
    ].join("\n") + "\n",
  );
  const server = spawn("/usr/sbin/apache2", ["-f", join(dir, "httpd.conf"), "-DFOREGROUND"], { stdio: "ignore" });
  const exited = new Promise((done) => server.on("exit", done));
  const url = `http://127.0.0.1:${port}/`;
  await waitFor(async () => {
    try {
      return (await fetch(url, { method: "OPTIONS" })).status > 0;
    } catch {
      return false;
    }
  }, "Apache to listen");
  return {
    url,
    root,
    user,
    password,
    /** The access log once it has stopped growing: Apache writes a request's line after its answer has gone. */
    async requests() {
      const read = () => {
        try {
          return readFileSync(join(dir, "access.log"), "utf8").trim().split("\n").filter(Boolean);
        } catch {
          return [];
        }
      };
      for (let lines = read(); ; ) {
        await new Promise((done) => setTimeout(done, 50));
        const now = read();
        if (now.length === lines.length) return now;
        lines = now;
      }
    },
    async stop() {
      server.kill("SIGTERM");
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

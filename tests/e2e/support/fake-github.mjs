// A fake GitHub over TLS on loopback: branch archives of one repository, acme/tools, and the public skills
// directory's search, with the driver of a test home pointed at it.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { makeCertificates } from "./fake-vendor.mjs";
import { zipOf } from "./zip.mjs";

export const skillFiles = (version) => ({
  "tools-main/skills/pdf/SKILL.md": `---\nname: pdf\ndescription: Reads PDF files\n---\nVersion ${version}\n`,
  "tools-main/skills/other/pdf/SKILL.md": "---\nname: pdf elsewhere\n---\n",
  "tools-main/README.md": "tools",
});

/** GitHub's archive host: `branches` maps a branch to its archive; `mode` changes how it answers. */
export async function fakeGitHub(home) {
  const folder = mkdtempSync(join(tmpdir(), "quilvane-certs-"));
  const certificates = makeCertificates(folder);
  // The certificates are read: their files are no longer needed.
  rmSync(folder, { recursive: true, force: true });
  const state = { branches: { main: zipOf(skillFiles(1)) }, mode: "normal", seen: [] };
  const server = createServer({ key: certificates.key, cert: certificates.cert }, (request, response) => {
    state.seen.push(request.url);
    const archive = /^\/acme\/tools\/archive\/refs\/heads\/(.+)\.zip$/.exec(request.url);
    if (request.url.startsWith("/api/search")) {
      response.writeHead(200, { "content-type": "application/json" });
      return response.end(JSON.stringify({
        query: new URL(request.url, "https://x").searchParams.get("q"), searchType: "fuzzy", count: 3, duration_ms: 4,
        skills: [
          { id: "acme/tools/pdf", skillId: "pdf", name: "pdf", source: "acme/tools", installs: 12 },
          { id: "bad", skillId: "x", name: "x", source: "no-slash", installs: 1 },
          { id: "two", skillId: "y", name: "y", source: "a/b/c", installs: 1 },
        ],
      }));
    }
    if (!archive) return response.writeHead(404).end();
    if (state.mode === "429") return response.writeHead(429).end("slow down");
    if (state.mode === "plain-redirect") {
      return response.writeHead(302, { location: `http://127.0.0.1:${server.address().port}${request.url}` }).end();
    }
    const body = state.branches[archive[1]];
    if (!body) return response.writeHead(404).end("no such branch");
    if (state.mode === "cut") {
      response.writeHead(200, { "content-length": String(body.length) });
      response.write(body.subarray(0, body.length >> 1));
      return setTimeout(() => response.socket.destroy(), 50);
    }
    response.writeHead(200, { "content-type": "application/zip" }).end(body);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const origin = `https://127.0.0.1:${server.address().port}`;
  writeFileSync(join(home, "trust-roots.pem"), certificates.authority);
  writeFileSync(join(home, "oauth-vendors.json"), JSON.stringify({ githubWebOrigin: origin, skillsDirectoryOrigin: origin }));
  return { state, server, origin };
}


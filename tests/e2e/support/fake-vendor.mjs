// The sign-in vendors on 127.0.0.1 over TLS: GitHub and Copilot, ChatGPT and xAI in one server, with a
// certificate authority of the run's own that the driver is told to trust.
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";

/** A certificate authority for this run and a certificate for 127.0.0.1 signed by it. */
export function makeCertificates(folder) {
  const run = (...args) => execFileSync("openssl", args, { cwd: folder, stdio: "ignore" });
  run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test Authority",
    "-keyout", "ca.key", "-out", "ca.pem");
  run("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
    "-out", "server.csr");
  writeFileSync(join(folder, "san.ext"), "subjectAltName=IP:127.0.0.1\n");
  run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
    "-extfile", "san.ext", "-out", "server.pem");
  return {
    authority: readFileSync(join(folder, "ca.pem")),
    key: readFileSync(join(folder, "server.key")),
    cert: readFileSync(join(folder, "server.pem")),
  };
}

const jwt = (claims) =>
  `${Buffer.from('{"alg":"none"}').toString("base64url")}.${Buffer.from(JSON.stringify(claims)).toString("base64url")}.s`;

/** A ChatGPT backend's event stream for one short text answer. */
function responsesEvents(text) {
  const item = { id: "msg_1", type: "message", role: "assistant", status: "completed", content: [{ type: "output_text", text, annotations: [] }] };
  const response = { id: "resp_1", object: "response", model: "gpt-5", status: "completed", output: [item], usage: { input_tokens: 3, output_tokens: 2, total_tokens: 5 } };
  const events = [
    { type: "response.created", response: { ...response, status: "in_progress", output: [] } },
    { type: "response.output_item.added", output_index: 0, item: { ...item, status: "in_progress", content: [] } },
    { type: "response.content_part.added", item_id: "msg_1", output_index: 0, content_index: 0, part: { type: "output_text", text: "", annotations: [] } },
    { type: "response.output_text.delta", item_id: "msg_1", output_index: 0, content_index: 0, delta: text },
    { type: "response.output_text.done", item_id: "msg_1", output_index: 0, content_index: 0, text },
    { type: "response.content_part.done", item_id: "msg_1", output_index: 0, content_index: 0, part: item.content[0] },
    { type: "response.output_item.done", output_index: 0, item },
    { type: "response.completed", response },
  ];
  return events.map((event) => `event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n`).join("");
}

/**
 * The three vendors in one server; every sign-in is approved at its first poll. It also serves the Copilot
 * API, the ChatGPT backend and the xAI API, answering only the accounts' own tokens, and keeps what the
 * models were sent.
 */
export function fakeVendor(certificates) {
  const seen = [];
  const modelRequests = [];
  // The xAI API's model list, as text, so that a test can give it any shape.
  const lists = { xai: '{"data":[]}' };
  const server = createServer({ key: certificates.key, cert: certificates.cert }, (request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      seen.push(request.url);
      const origin = `https://127.0.0.1:${server.address().port}`;
      const form = new URLSearchParams(body);
      const reply = (status, value) => {
        response.writeHead(status, { "Content-Type": "application/json" });
        response.end(JSON.stringify(value));
      };
      const chatgpt = { sub: "user-1", email: "dev@example.com", "https://api.openai.com/auth": { chatgpt_account_id: "ws-1" } };
      const xai = { sub: "xai-1", email: "grok@example.com" };
      if (request.method === "POST" && request.url.endsWith("/chat/completions")) {
        modelRequests.push({ url: request.url, headers: request.headers });
        if (request.headers.authorization !== "Bearer copilot-e2e-secret") return reply(401, { error: "bad token" });
        return reply(200, {
          id: "chatcmpl-1", object: "chat.completion", model: "gpt-4o",
          choices: [{ index: 0, message: { role: "assistant", content: "from copilot" }, finish_reason: "stop" }],
          usage: { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 },
        });
      }
      if (request.method === "POST" && request.url === "/xai-api/v1/responses") {
        modelRequests.push({ url: request.url, headers: request.headers });
        if (request.headers.authorization !== `Bearer ${jwt(xai)}`) return reply(401, { error: "bad token" });
        response.writeHead(200, { "Content-Type": "text/event-stream" });
        return response.end(responsesEvents("from xai"));
      }
      if (request.method === "GET" && request.url === "/xai-api/v1/models") {
        if (request.headers.authorization !== `Bearer ${jwt(xai)}`) return reply(401, { error: "bad token" });
        response.writeHead(200, { "Content-Type": "application/json" });
        return response.end(lists.xai);
      }
      if (request.method === "POST" && request.url === "/backend-api/codex/responses") {
        modelRequests.push({ url: request.url, headers: request.headers });
        if (request.headers.authorization !== "Bearer cx-e2e-access") return reply(401, { error: "bad token" });
        // The backend answers a ChatGPT token only with the workspace it was issued for.
        if (request.headers["chatgpt-account-id"] !== "ws-1") return reply(403, { error: "workspace not named" });
        response.writeHead(200, { "Content-Type": "text/event-stream" });
        return response.end(responsesEvents("from chatgpt"));
      }
      switch (request.url) {
        case "/login/device/code":
          return reply(200, { device_code: "gh-d", user_code: "GH", verification_uri: `${origin}/device`, expires_in: 900, interval: 5 });
        case "/login/oauth/access_token":
          return reply(200, { access_token: "gho_e2e_secret" });
        case "/user":
          return reply(200, { login: "octocat", id: 42 });
        case "/copilot_internal/v2/token":
          return reply(200, { token: "copilot-e2e-secret", expires_at: Math.floor(Date.now() / 1000) + 3600 });
        case "/api/accounts/deviceauth/usercode":
          return reply(200, { device_auth_id: "cx-d", user_code: "CX", interval: 5 });
        case "/api/accounts/deviceauth/token":
          return reply(200, { authorization_code: "code", code_verifier: "verifier" });
        case "/oauth/token":
          return reply(200, { access_token: "cx-e2e-access", refresh_token: "cx-e2e-refresh", id_token: jwt(chatgpt), expires_in: 3600 });
        case "/.well-known/openid-configuration":
          return reply(200, { issuer: origin, token_endpoint: `${origin}/xai/token`, device_authorization_endpoint: `${origin}/xai/device` });
        case "/xai/device":
          return reply(200, { device_code: "xai-d", user_code: "XAI", verification_uri: `${origin}/activate`, expires_in: 600 });
        case "/xai/token":
          if (form.get("grant_type") === "refresh_token") return reply(400, { error: "invalid_grant" });
          return reply(200, { access_token: jwt(xai), refresh_token: "xai-e2e-refresh", id_token: jwt(xai), expires_in: 3600 });
        default:
          return reply(404, { error: "not_found" });
      }
    });
  });
  return { server, seen, modelRequests, lists };
}

/** Starts the vendors on port 0 and points the driver of `home` at them. */
export async function serveVendors(home, certificateFolder) {
  const certificates = makeCertificates(certificateFolder);
  const vendor = fakeVendor(certificates);
  await new Promise((resolve) => vendor.server.listen(0, "127.0.0.1", resolve));
  const host = `127.0.0.1:${vendor.server.address().port}`;
  writeFileSync(join(home, "trust-roots.pem"), certificates.authority);
  writeFileSync(join(home, "oauth-vendors.json"), JSON.stringify({
    githubDomain: host, githubApiBaseUrl: `https://${host}`, copilotApiBaseUrl: `https://${host}`,
    openaiAuthHost: host, xaiAuthHost: host, chatgptCodexBaseUrl: `https://${host}/backend-api/codex`,
    xaiApiBaseUrl: `https://${host}/xai-api/v1`,
  }));
  return vendor;
}

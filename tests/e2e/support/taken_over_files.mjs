// The files of the tools the proxy takes over, as the takeover tests write and read them: a Codex and a
// Grok Build configuration for an address, and the key and address each tool's files give it now.
import { readFileSync } from "node:fs";
import { join } from "node:path";

export const read = (home, path) => {
  try {
    return readFileSync(join(home, path), "utf8");
  } catch {
    return "";
  }
};

export const grokConfig = (key, url) => `[models]
default = "fast"

[model.fast]
model = "grok-code"
base_url = "${url}"
name = "Fast"
api_key = "${key}"
api_backend = "responses"
context_window = 256000
`;

export const codexConfig = (url) => `model_provider = "relay"
model = "gpt-5"

[model_providers.relay]
name = "relay"
base_url = "${url}"
wire_api = "responses"
`;

/** Each tool's key and address as its files hold them now. */
export const liveOf = {
  claude: (home) => {
    const env = JSON.parse(read(home, ".claude/settings.json") || "{}").env ?? {};
    return { key: env.ANTHROPIC_AUTH_TOKEN, url: env.ANTHROPIC_BASE_URL };
  },
  codex: (home) => {
    const config = read(home, ".codex/config.toml");
    const auth = read(home, ".codex/auth.json");
    const bearer = /experimental_bearer_token = "(.*)"/.exec(config)?.[1];
    return { key: bearer ?? (auth ? JSON.parse(auth).OPENAI_API_KEY : undefined), url: /base_url = "(.*)"/.exec(config)?.[1] };
  },
  gemini: (home) => {
    const env = read(home, ".gemini/.env");
    return { key: /GEMINI_API_KEY=(.*)/.exec(env)?.[1], url: /GOOGLE_GEMINI_BASE_URL=(.*)/.exec(env)?.[1] };
  },
  grokbuild: (home) => {
    const config = read(home, ".grok/config.toml");
    return { key: /api_key = "(.*)"/.exec(config)?.[1], url: /base_url = "(.*)"/.exec(config)?.[1] };
  },
};

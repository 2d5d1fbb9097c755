// What a provider needs before it is saved, and what a switch to it would change, worked out in the page so
// that the person hears it before anything is written.
import { parse as parseToml } from "smol-toml";
import { CONVERTED_FORMAT_PAIRS, TOOLS, type AppId } from "../../core/apps";
import type { Obj, Provider } from "../../core/ipc";

export type FieldProblem = "nameRequired" | "urlRequired" | "urlInvalid" | "keyRequired";

/** Every problem of the everyday fields at once, by field, in the order the form shows them. */
export function checkFields(fields: { name: string; url: string; key: string }, needs: { address: boolean; key: boolean }): Partial<Record<"name" | "url" | "key", FieldProblem>> {
  const problems: Partial<Record<"name" | "url" | "key", FieldProblem>> = {};
  if (!fields.name.trim()) problems.name = "nameRequired";
  if (needs.address) {
    const url = fields.url.trim();
    if (!url) problems.url = "urlRequired";
    else if (!/^https?:\/\/[^\s/?#]+/i.test(url)) problems.url = "urlInvalid";
  }
  if (needs.key && !fields.key.trim()) problems.key = "keyRequired";
  return problems;
}

/** The format the tool's own client speaks, or null for tools that have none. */
export function toolFormat(app: AppId): string | null {
  return TOOLS.find((tool) => tool.id === app)?.clientFormat ?? null;
}

/**
 * How the tool's client reaches a provider of `apiFormat`: directly (its own format, or none named), through
 * the proxy's conversion once the tool is taken over, or not at all, by the core's own table of pairs.
 */
export function formatRoute(app: AppId, apiFormat: string | undefined | null): "direct" | "takeover" | "none" {
  const own = toolFormat(app);
  if (!apiFormat || !own || apiFormat === own) return "direct";
  return CONVERTED_FORMAT_PAIRS.some((pair) => pair.client === own && pair.provider === apiFormat) ? "takeover" : "none";
}

/** Whether the provider speaks another format than its tool, and so is reached only through the proxy. */
export function needsProxy(app: AppId, apiFormat: string | undefined | null): boolean {
  return formatRoute(app, apiFormat) === "takeover";
}

const TAKEOVER_WARNING = "format_needs_takeover:";

/** A switch's warnings: the format the tool's client cannot speak without the takeover, if it said so, and the rest. */
export function takeoverWarning(warnings: string[]): { format: string | null; others: string[] } {
  const found = warnings.find((warning) => warning.startsWith(TAKEOVER_WARNING));
  return { format: found ? found.slice(TAKEOVER_WARNING.length) : null, others: warnings.filter((warning) => warning !== found) };
}

const obj = (value: unknown): Obj => (value && typeof value === "object" && !Array.isArray(value) ? (value as Obj) : {});
// The variables that say which provider a tool talks to: a switch replaces them, so their loss is no news.
const PROVIDER_ENV = /^(ANTHROPIC_|GEMINI_|GOOGLE_|OPENAI_|CLAUDE_CODE_USE_|API_TIMEOUT_MS$)/;

/**
 * The settings that the tool's live file has and that a switch to `target` would drop: top-level keys, and
 * the variables of `env` that are not about the provider. `snippet` is the tool's common snippet, which the
 * switch adds when the target takes it. Only for the tools whose live settings are one JSON object.
 */
export function droppedBySwitch(app: AppId, live: unknown, target: Provider, snippet: string | null | undefined): string[] {
  if (app === "codex") return droppedFromCodex(live, target, snippet);
  if (app !== "claude" && app !== "gemini") return [];
  let shared: Obj = {};
  if (target.meta?.commonConfigEnabled && snippet?.trim()) {
    try {
      shared = obj(JSON.parse(snippet));
    } catch {
      shared = {};
    }
  }
  // Gemini CLI's settings.json is merged into, never replaced: only its `.env` can lose anything.
  const mine = app === "gemini" ? { env: obj(target.settingsConfig.env) } : obj(target.settingsConfig);
  const now = app === "gemini" ? { env: obj(obj(live).env) } : obj(live);
  const sharedTop = app === "gemini" ? { env: shared } : shared;
  const dropped: string[] = [];
  for (const key of Object.keys(now)) {
    if (key === "env") continue;
    if (!(key in mine) && !(key in sharedTop)) dropped.push(key);
  }
  const keptEnv = { ...obj(mine.env), ...obj(sharedTop.env) };
  for (const key of Object.keys(obj(now.env))) {
    if (!PROVIDER_ENV.test(key) && !(key in keptEnv)) dropped.push(`env.${key}`);
  }
  return dropped;
}

// What says which provider Codex talks to, and the MCP tables, which the MCP list writes back after a switch.
const CODEX_PROVIDER_KEYS = new Set(["model_provider", "model", "model_providers", "mcp_servers"]);

function tomlKeys(text: unknown): Set<string> | null {
  if (typeof text !== "string" || !text.trim()) return new Set();
  try {
    return new Set(Object.keys(parseToml(text)));
  } catch {
    return null;
  }
}

/** The top-level keys and tables of Codex's `config.toml` that neither the target nor the snippet has. */
function droppedFromCodex(live: unknown, target: Provider, snippet: string | null | undefined): string[] {
  const now = tomlKeys(obj(live).config);
  const mine = tomlKeys(target.settingsConfig.config);
  // A file that does not parse is the core's to report; guessing here would only mislead.
  if (!now || !mine) return [];
  const shared = target.meta?.commonConfigEnabled ? (tomlKeys(snippet) ?? new Set<string>()) : new Set<string>();
  return [...now].filter((key) => !CODEX_PROVIDER_KEYS.has(key) && !mine.has(key) && !shared.has(key));
}

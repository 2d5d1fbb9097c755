// How the three everyday fields (address, key, model) sit in each tool's provider settings. Tools whose
// settings have no such plain fields are edited as raw settings only.
import type { AppId } from "../../core/apps";
import type { Obj } from "../../core/ipc";

export interface SimpleFields {
  url: string;
  key: string;
  model: string;
}

const obj = (value: unknown): Obj => (value && typeof value === "object" && !Array.isArray(value) ? (value as Obj) : {});
const text = (value: unknown) => (typeof value === "string" ? value : "");

/** The TOML of a new Codex provider: one provider table, chosen as the model provider. */
export function codexToml(id: string, name: string, url: string, model: string): string {
  const key = id.replace(/[^A-Za-z0-9_-]/g, "_") || "custom";
  const lines = [`model_provider = ${JSON.stringify(key)}`];
  if (model) lines.push(`model = ${JSON.stringify(model)}`);
  lines.push("", `[model_providers.${key}]`, `name = ${JSON.stringify(name || key)}`, `base_url = ${JSON.stringify(url)}`, `wire_api = "responses"`, "requires_openai_auth = true", "");
  return lines.join("\n");
}

export function hasSimpleFields(app: AppId): boolean {
  return app !== "grokbuild" && app !== "hermes";
}

export function readSimple(app: AppId, config: Obj): SimpleFields {
  switch (app) {
    case "claude":
    case "claude-desktop": {
      const env = obj(config.env);
      return { url: text(env.ANTHROPIC_BASE_URL), key: text(env.ANTHROPIC_AUTH_TOKEN) || text(env.ANTHROPIC_API_KEY), model: text(env.ANTHROPIC_MODEL) };
    }
    case "gemini": {
      const env = obj(config.env);
      return { url: text(env.GOOGLE_GEMINI_BASE_URL), key: text(env.GEMINI_API_KEY), model: text(env.GEMINI_MODEL) };
    }
    case "codex": {
      const toml = text(config.config);
      return {
        url: /^\s*base_url\s*=\s*"([^"]*)"/m.exec(toml)?.[1] ?? "",
        key: text(obj(config.auth).OPENAI_API_KEY),
        model: /^\s*model\s*=\s*"([^"]*)"/m.exec(toml)?.[1] ?? "",
      };
    }
    case "opencode": {
      const options = obj(config.options);
      return { url: text(options.baseURL), key: text(options.apiKey), model: Object.keys(obj(config.models))[0] ?? "" };
    }
    case "openclaw":
    case "pi": {
      const models = Array.isArray(config.models) ? config.models : [];
      return { url: text(config.baseUrl), key: text(config.apiKey), model: text(obj(models[0]).id) };
    }
    default:
      return { url: "", key: "", model: "" };
  }
}

/** The settings with the three fields written in; everything else in them is kept. */
export function writeSimple(app: AppId, config: Obj, fields: SimpleFields, identity: { id: string; name: string }): Obj {
  const next: Obj = structuredClone(config);
  const set = (target: Obj, key: string, value: string) => {
    if (value) target[key] = value;
    else delete target[key];
  };
  switch (app) {
    case "claude":
    case "claude-desktop": {
      const env = obj(next.env);
      set(env, "ANTHROPIC_BASE_URL", fields.url);
      set(env, "ANTHROPIC_AUTH_TOKEN", fields.key);
      set(env, "ANTHROPIC_MODEL", fields.model);
      next.env = env;
      break;
    }
    case "gemini": {
      const env = obj(next.env);
      set(env, "GOOGLE_GEMINI_BASE_URL", fields.url);
      set(env, "GEMINI_API_KEY", fields.key);
      set(env, "GEMINI_MODEL", fields.model);
      next.env = env;
      break;
    }
    case "codex": {
      const auth = obj(next.auth);
      set(auth, "OPENAI_API_KEY", fields.key);
      next.auth = auth;
      let toml = text(next.config);
      if (!toml.trim()) toml = codexToml(identity.id, identity.name, fields.url, fields.model);
      else {
        toml = toml.replace(/^(\s*base_url\s*=\s*)"[^"]*"/m, (_, head) => `${head}${JSON.stringify(fields.url)}`);
        if (fields.model) toml = /^\s*model\s*=/m.test(toml) ? toml.replace(/^(\s*model\s*=\s*)"[^"]*"/m, (_, head) => `${head}${JSON.stringify(fields.model)}`) : `model = ${JSON.stringify(fields.model)}\n${toml}`;
      }
      next.config = toml;
      break;
    }
    case "opencode": {
      const options = obj(next.options);
      set(options, "baseURL", fields.url);
      set(options, "apiKey", fields.key);
      next.options = options;
      if (!next.npm) next.npm = "@ai-sdk/openai-compatible";
      if (fields.model && !Object.keys(obj(next.models)).length) next.models = { [fields.model]: { name: fields.model } };
      break;
    }
    case "openclaw":
    case "pi": {
      set(next, "baseUrl", fields.url);
      set(next, "apiKey", fields.key);
      if (fields.model && !(Array.isArray(next.models) && next.models.length)) next.models = [{ id: fields.model, name: fields.model }];
      break;
    }
  }
  return next;
}

/** The address a list shows for a provider. */
export function providerUrl(app: AppId, config: Obj): string {
  if (app === "grokbuild") return /^\s*base_url\s*=\s*"([^"]*)"/m.exec(text(config.config))?.[1] ?? "";
  return readSimple(app, config).url || text(config.base_url) || text(config.baseUrl);
}

/** A new provider's id: its name made safe, with a short suffix. */
export function newProviderId(name: string): string {
  const base = name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 32) || "provider";
  return `${base}-${Math.random().toString(36).slice(2, 8)}`;
}

// What a provider needs before it is saved, and what a switch to it would change, worked out in the page so
// that the person hears it before anything is written.
import { CONVERTED_FORMAT_PAIRS, TOOLS, type AppId } from "../../core/apps";
import type { Warning } from "../../core/generated/commands";
import { call, type Obj } from "../../core/ipc";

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

/** A switch's warnings: the format the tool's client cannot speak without the takeover, if it said so, and the rest. */
export function takeoverWarning(warnings: readonly Warning[]): { format: string | null; others: Warning[] } {
  const found = warnings.find((warning) => warning.kind === "format_needs_takeover");
  return { format: found?.params.format ?? null, others: warnings.filter((warning) => warning !== found) };
}


/**
 * The tools among `apps` whose current provider speaks another format than they do: given their own files
 * back, they reach nothing until they are switched. Each with the provider's name and format.
 */
export async function releasedUnreachable(apps: readonly AppId[]): Promise<{ app: AppId; name: string; format: string }[]> {
  const found: { app: AppId; name: string; format: string }[] = [];
  for (const app of apps) {
    try {
      const id = await call("get_current_provider", { app });
      const provider = id ? (await call("get_providers", { app }))[id] : undefined;
      if (!provider) continue;
      const [fields] = await call("read_provider_fields", { app, settings: [provider.settingsConfig], metas: [(provider.meta as Obj | undefined) ?? null] });
      if (fields?.format && needsProxy(app, fields.format)) found.push({ app, name: provider.name, format: fields.format });
    } catch {
      // Nothing read is nothing to warn of: the release itself says what it could not do.
    }
  }
  return found;
}

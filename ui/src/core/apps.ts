// The tools Quilvane serves and what each screen may offer for them, all read from the core's own tool table
// (generated/tools.ts, written by the build), never listed here by hand.
import { ACCOUNT_KINDS, API_FORMATS, CONVERTED_FORMAT_PAIRS, SESSION_TOOLS, TOOLS } from "./generated/tools";
import type { ProxyTakeoverStatus } from "./generated/commands";
import { useCommand } from "./query";

export { API_FORMATS, CONVERTED_FORMAT_PAIRS, SESSION_TOOLS, TOOLS };

export type Tool = (typeof TOOLS)[number];
export type AppId = Tool["id"];
export type ApiFormatId = (typeof API_FORMATS)[number]["id"];

export const APPS: readonly AppId[] = TOOLS.map((tool) => tool.id);

/** The ids of the tools that `flag` is on for, typed as exactly those, so that a record the core keys by them
 * (its flags of the tools with MCP, say) is read by them alone. */
type IdsWith<Flag extends keyof Tool> = Extract<Tool, Record<Flag, true>>["id"];
function toolsWith<Flag extends keyof Tool>(flag: Flag): readonly IdsWith<Flag>[] {
  return TOOLS.filter((tool) => tool[flag] === true).map((tool) => tool.id) as IdsWith<Flag>[];
}

/** `app` is one of `apps`. */
export function among<A extends AppId>(apps: readonly A[], app: AppId): app is A {
  return (apps as readonly AppId[]).includes(app);
}

export const APP_NAMES = Object.fromEntries(TOOLS.map((tool) => [tool.id, tool.name])) as Record<AppId, string>;

/** Apps that the proxy can take over, each with its failover queue. */
export const TAKEOVER_APPS = toolsWith("takeover");
export type TakeoverApp = IdsWith<"takeover">;

/** The kinds of signed-in account a provider of `app` may be bound to. Only the proxy, serving the tool's
 * client, fills in an account's token, and only where the client speaks the format the account's service
 * answers in or the proxy converts to it: a tool it serves in no such format is offered none. */
export function accountKinds(app: AppId): string[] {
  const own = TOOLS.find((tool) => tool.id === app)?.clientFormat ?? null;
  if (!own) return [];
  const reaches = (format: string) => format === own || CONVERTED_FORMAT_PAIRS.some((pair) => pair.client === own && pair.provider === format);
  return ACCOUNT_KINDS.filter((kind) => reaches(kind.format)).map((kind) => kind.id);
}

/** Whether the proxy has taken `app` over, by the core's status; a tool it cannot take over never is. */
export function isTakenOver(status: ProxyTakeoverStatus | undefined, app: AppId): boolean {
  return among(TAKEOVER_APPS, app) && Boolean(status?.[app]);
}

/** Apps whose live file is TOML rather than JSON. */
export const TOML_APPS: ReadonlySet<AppId> = new Set(TOOLS.filter((tool) => tool.liveLanguage === "toml").map((tool) => tool.id));

/** Apps that an MCP server can be turned on for. */
export const MCP_APPS = toolsWith("mcp");

/** Apps that a skill can be turned on for. */
export const SKILL_APPS = toolsWith("skills");

export function visibleApps(visible: Record<string, boolean> | undefined): AppId[] {
  return APPS.filter((app) => {
    const value = visible?.[app];
    return value === undefined ? app !== "hermes" : value;
  });
}

/** Of `apps`, those that "Tools shown" in Settings shows; a hidden tool is offered nowhere. */
export function useShownApps<A extends AppId>(apps: readonly A[]): A[] {
  const settings = useCommand("get_settings");
  const shown = visibleApps(settings.data?.visibleApps as Record<string, boolean> | undefined);
  return apps.filter((app) => shown.includes(app));
}

/** Apps that a universal provider can be turned on for. */
export const UNIVERSAL_APPS = toolsWith("universal");

/** Apps whose settings variables in the user's start-up files can override, which the Tools screen looks for. */
export const ENV_APPS = TOOLS.filter((tool) => tool.envOverrides).map((tool) => tool.id);

/** Apps that read a system prompt file, which the Prompts screen keeps. */
export const PROMPT_APPS: readonly AppId[] = TOOLS.filter((tool) => tool.promptFile !== null).map((tool) => tool.id);

// The tools Quilvane serves, by the ids the core uses, with what each screen may offer for them.
export const APPS = [
  "claude",
  "claude-desktop",
  "codex",
  "gemini",
  "grokbuild",
  "opencode",
  "openclaw",
  "hermes",
  "pi",
] as const;
export type AppId = (typeof APPS)[number];

export const APP_NAMES: Record<AppId, string> = {
  claude: "Claude Code",
  "claude-desktop": "Claude Desktop",
  codex: "Codex",
  gemini: "Gemini CLI",
  grokbuild: "Grok Build",
  opencode: "OpenCode",
  openclaw: "OpenClaw",
  hermes: "Hermes",
  pi: "Pi",
};

/** Apps that the proxy can take over. */
export const TAKEOVER_APPS = ["claude", "codex", "gemini", "grokbuild", "opencode", "openclaw"] as const;

/** Apps whose live file is TOML rather than JSON. */
export const TOML_APPS: ReadonlySet<AppId> = new Set(["codex", "grokbuild"]);

/** Apps that an MCP server can be turned on for. */
export const MCP_APPS = ["claude", "codex", "gemini", "grokbuild", "opencode", "hermes"] as const;

export function visibleApps(visible: Record<string, boolean> | undefined): AppId[] {
  return APPS.filter((app) => {
    const value = visible?.[app];
    return value === undefined ? app !== "hermes" : value;
  });
}

// The window's narrower view of the core's commands: the arguments the screens send where they are narrower than
// what the core reads, and the answers they read where the core answers JSON it does not type. Every other
// answer, and every record the screens read, is the core's own (`generated/commands.ts`); ipc.ts checks each
// name, argument and narrowed answer here against it.
import type { AppId } from "./apps";
import type {
  AppSettings,
  CopilotOptimizerConfig,
  CoreCommands,
  CoreEvents,
  DailyMemoryFileInfo,
  DailyMemorySearchResult,
  DailyStats,
  DeepLinkImportRequest,
  DiscoverableSkill,
  InitErrorPayload,
  LogConfig,
  LogFiltersSent,
  ManagedAuthAccount,
  ManagedAuthDeviceCode,
  McpServer as CoreMcpServer,
  McpServerSent as CoreMcpServerSent,
  ModelPricingInfo,
  OmoLocalFileData,
  OpenClawWriteOutcome,
  OptimizerConfig,
  Profile,
  Prompt,
  Provider as CoreProvider,
  ProviderSent as CoreProviderSent,
  RectifierConfig,
  RequestLogDetail,
  S3SyncSettingsSent,
  SkillApps,
  WebDavSyncSettingsSent,
  WebDavSyncStatus,
} from "./generated/commands";

export type * from "./generated/commands";

type Json = unknown;
export type Obj = Record<string, Json>;

// The core's records under the names the screens use.
export type DeepLinkRequest = DeepLinkImportRequest;
export type ProfileInfo = Profile;
export type DailyMemoryFile = DailyMemoryFileInfo;
export type DailyMemoryHit = DailyMemorySearchResult;
export type SyncStatus = WebDavSyncStatus;
export type Account = ManagedAuthAccount;
export type DeviceCode = ManagedAuthDeviceCode;
export type DailyUsage = DailyStats;
export type RequestLog = RequestLogDetail;
export type LogFilters = LogFiltersSent;
export type ModelPricing = ModelPricingInfo;
export type InitError = InitErrorPayload;
export type OmoLocalFile = OmoLocalFileData;
/** What a write of OpenClaw's file answers: its backup, and what the file's check warns of. */
export type BackupResult = OpenClawWriteOutcome;

// The core's records whose JSON the core carries as it came, as the screens take it: an object.
export type Provider = Omit<CoreProvider, "settingsConfig"> & { settingsConfig: Obj };
export type ProviderSent = Omit<CoreProviderSent, "settingsConfig"> & { settingsConfig: Obj };
export type McpServer = Omit<CoreMcpServer, "server"> & { server: Obj };
export type McpServerSent = Omit<CoreMcpServerSent, "server"> & { server: Obj };

// What the core answers as JSON it builds by hand.
/** What the last import or download held back until the user takes it in. */
export interface ImportReview {
  /** `server`: the data's definition of a server this machine has under the same id, which keeps this machine's. */
  mcpServers: { id: string; apps: string[]; runsCode: { kind: string; name: string; value: string }[]; server?: Json }[];
  /** `app` is none for a settings key of the program's own. */
  variables: { app: string | null; provider: string | null; kind: "variable" | "setting" | "toml" | "text" | "meta" | "universal provider" | "setting key" | "failover queue"; name: string; path: string[]; reach: string; value: Json }[];
  providers: { app: string; id: string; name: string; address: string; previousAddress: string; builtIn?: boolean; ownKey?: string; sameNameAs?: string }[];
  prompts?: { app: string; id: string; name: string; firstLines: string; prompt: Json }[];
}

export type RemoteSnapshotInfo =
  | { empty: true }
  | { empty?: undefined; deviceName: string; createdAt: string; snapshotId: string; version: number; protocolVersion: number; dbCompatVersion: number | null; compatible: boolean; artifacts: string[]; layout: string; remotePath: string };

// What the screens send or hear under names of their own.
export type SyncStatusEvent = CoreEvents["webdav-sync-status-updated"];

export interface DeleteSessionRequest {
  providerId: string;
  sessionId: string;
  sourcePath: string;
}

export type PiPromptFileKind = CoreCommands["get_pi_prompt_file"][0]["kind"];

export type HermesMemoryKind = CoreCommands["get_hermes_memory"][0]["kind"];

type UsageFilter = { startDate?: number; endDate?: number; appType?: string; providerName?: string; model?: string };

/** What the screens send where it is narrower than what the core reads (a tool's id for a text, say). */
export interface Arguments {
  get_coding_plan_quota: { baseUrl: string; apiKey: string; accessKeyId?: string; secretAccessKey?: string; codingPlanProvider?: string; teamOrganizationId?: string; teamProjectId?: string };
  testUsageScript: { providerId: string; app: string; scriptCode: string; timeout?: number; apiKey?: string; baseUrl?: string; accessToken?: string; userId?: string; templateType?: string };
  fetch_models_for_config: { baseUrl: string; apiKey: string; isFullUrl?: boolean; modelsUrl?: string; customUserAgent?: string; apiFormat?: string; requestHeaders?: Record<string, string> };
  get_codex_oauth_quota: { accountId?: string };
  get_xai_oauth_quota: { accountId?: string };
  get_codex_oauth_models: { accountId?: string };
  get_xai_oauth_models: { accountId?: string };
  // Providers
  get_providers: { app: AppId };
  get_current_provider: { app: AppId };
  add_provider: { app: AppId; provider: ProviderSent; addToLive?: boolean };
  update_provider: { app: AppId; provider: ProviderSent; originalId?: string };
  delete_provider: { app: AppId; id: string };
  switch_provider: { app: AppId; id: string };
  import_default_config: { app: AppId };
  update_providers_sort_order: { app: AppId; updates: { id: string; sortIndex: number }[] };
  read_live_provider_settings: { app: AppId };
  read_provider_fields: { app: AppId; settings: Obj[]; metas?: (Obj | null)[] };
  write_provider_fields: { app: AppId; settings: Obj; fields: { url?: string; key?: string; model?: string }; id?: string; name?: string };
  test_api_endpoints: { urls: string[]; timeoutSecs?: number };
  get_custom_endpoints: { app: AppId; providerId: string };
  add_custom_endpoint: { app: AppId; providerId: string; url: string };
  remove_custom_endpoint: { app: AppId; providerId: string; url: string };
  get_common_config_snippet: { appType: AppId };
  set_common_config_snippet: { appType: AppId; snippet: string };
  set_openclaw_tools: { tools: { profile?: string; allow?: string[]; deny?: string[] } };
  // Proxy
  set_rectifier_config: { config: RectifierConfig };
  set_optimizer_config: { config: OptimizerConfig };
  set_copilot_optimizer_config: { config: CopilotOptimizerConfig };
  // Accounts
  auth_start_login: { authProvider: string; githubDomain?: string };
  auth_poll_for_account: { authProvider: string; deviceCode: string; githubDomain?: string };
  // Sessions
  delete_sessions: { items: DeleteSessionRequest[] };
  launch_session_terminal: { command: string; cwd?: string };
  // Usage
  get_usage_summary: UsageFilter;
  get_usage_trends: UsageFilter;
  get_provider_stats: UsageFilter;
  get_model_stats: UsageFilter;
  // MCP
  upsert_mcp_server: { server: McpServerSent };
  // Deep links, profiles, and the tools' installs, terminals and environment
  merge_deeplink_config: { request: DeepLinkRequest };
  review_deeplink: { request: DeepLinkRequest };
  secret_member_names: { names: string[] };
  import_from_deeplink_unified: { request: DeepLinkRequest };
  update_profile: { id: string; name?: string; resnapshot?: boolean; scope?: string };
  get_tool_versions: { tools?: string[] };
  run_tool_lifecycle_action: { tools: string[]; action: "install" | "update" };
  open_provider_terminal: { app: string; providerId: string; cwd?: string };
  // Skills
  install_skill_unified: { skill: DiscoverableSkill; currentApp: string };
  pick_zip_file: { title?: string };
  import_skills_from_apps: { imports: { directory: string; apps: Partial<SkillApps> }[] };
  // Prompts, Pi's instruction files, OpenClaw's workspace, Hermes and Claude's plugin
  upsert_prompt: { app: string; id: string; prompt: Prompt };
  // Settings and the application
  save_settings: { settings: AppSettings };
  set_log_config: { config: LogConfig };
  pick_directory: { defaultPath?: string };
  // Backup and sync
  settle_import_review: { accept: boolean; take?: { mcpServers: string[]; variables: ImportReview["variables"]; providers: ImportReview["providers"]; prompts: NonNullable<ImportReview["prompts"]> } };
  save_file_dialog: { defaultName: string; title?: string };
  open_file_dialog: { title?: string };
  webdav_test_connection: { settings: WebDavSyncSettingsSent; preserveEmptyPassword?: boolean };
  webdav_sync_save_settings: { settings: WebDavSyncSettingsSent; passwordTouched?: boolean };
  s3_test_connection: { settings: S3SyncSettingsSent; preserveEmptyPassword?: boolean };
  s3_sync_save_settings: { settings: S3SyncSettingsSent; passwordTouched?: boolean };
}

/** What the screens read where the core answers JSON it does not type: the shape they take it to hold. */
export interface Answers {
  get_providers: Record<string, Provider>;
  write_provider_fields: Obj;
  get_hermes_live_provider: Obj | null;
  get_available_providers_for_failover: Provider[];
  get_mcp_servers: Record<string, McpServer>;
  import_from_deeplink_unified: Obj;
  get_import_review: ImportReview;
  secret_member_names: string[];
  settle_import_review: ImportReview;
  webdav_sync_fetch_remote_info: RemoteSnapshotInfo;
  s3_sync_fetch_remote_info: RemoteSnapshotInfo;
}


/** Every event the page listens to, with its payload: the core's (`generated/commands.ts`). */
export type Events = CoreEvents;


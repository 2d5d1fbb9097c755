// The window's narrower view of the core's commands: the records the screens read, and for each command they
// call the arguments they send and the answer they read. Every name and argument here is checked against the
// core's table (`generated/commands.ts`) in ipc.ts.
import type { AppId } from "./apps";
import type { Told } from "./told";
import type { OpenClawWriteOutcome, Warning } from "./generated/commands";

type Json = unknown;
export type Obj = Record<string, Json>;

export interface Provider {
  id: string;
  name: string;
  settingsConfig: Obj;
  websiteUrl?: string;
  category?: string;
  createdAt?: number;
  sortIndex?: number;
  notes?: string;
  meta?: ProviderMeta;
  icon?: string;
  iconColor?: string;
  inFailoverQueue?: boolean;
}

export interface CustomEndpoint {
  url: string;
  addedAt: number;
  lastUsed?: number;
}

export interface ProviderMeta {
  custom_endpoints?: Record<string, CustomEndpoint>;
  commonConfigEnabled?: boolean;
  apiFormat?: string;
  authBinding?: { source?: "provider_config" | "managed_account"; authProvider?: string; accountId?: string };
  [key: string]: Json;
}

export interface DeepLinkRequest {
  version: string;
  resource: string;
  [key: string]: Json;
}
/** What a link brings that its confirmation must point out. */
export interface DeepLinkReview {
  /** The names of the link's variables that are not imported. */
  droppedEnv: string[];
  /** The other members of the link's configuration that its tool does not take from outside (dotted paths). */
  droppedMembers?: string[];
  /** Each MCP command, server variable and remote server member that would run code on this machine, and each
   * text of a remote server's address or headers that reads the user's environment. */
  runsCode: { server: string; kind: "command" | "variable" | "member" | "environment"; name: string; value: string }[];
  /** The link's variables that make the tool call another vendor in place of the provider. */
  switchesVendor?: { name: string; value: string }[];
  /** The names of the members, in the link and in the JSON of its encoded parts, whose values are secrets. */
  secretNames: string[];
}
/** What the last import or download held back until the user takes it in. */
export interface ImportReview {
  mcpServers: { id: string; apps: string[]; runsCode: { kind: string; name: string; value: string }[] }[];
  variables: { app: string; provider: string | null; kind: "variable" | "setting" | "toml"; name: string; path: string[]; reach: string; value: Json }[];
  providers: { app: string; id: string; name: string; address: string; previousAddress: string }[];
}
export interface ToolVersion {
  name: string;
  version: string | null;
  latest_version: string | null;
  error: string | null;
  installed_but_broken: boolean;
  env_type: string;
  wsl_distro: string | null;
  latest_error?: Warning | null;
}
export interface ToolInstallation {
  path: string;
  version: string | null;
  runnable: boolean;
  error: string | null;
  source: string;
  is_path_default: boolean;
}
export interface ToolInstallationProbe {
  tool: string;
  installs: ToolInstallation[];
  is_conflict: boolean;
  needs_confirmation: boolean;
  command: string;
  anchored: boolean;
}
export interface EnvConflict {
  varName: string;
  varValue: string;
  sourceType: string;
  sourcePath: string;
}
export interface BackupInfo {
  backupPath: string;
  timestamp: string;
  conflicts: EnvConflict[];
}
export interface ProfileInfo {
  id: string;
  name: string;
  payload: Obj;
  createdAt?: number;
  updatedAt?: number;
}

export interface UniversalProvider {
  id: string;
  name: string;
  providerType: string;
  apps: { claude: boolean; codex: boolean; gemini: boolean };
  baseUrl: string;
  apiKey: string;
  models?: Obj;
  websiteUrl?: string;
  notes?: string;
}

export interface Prompt {
  id: string;
  name: string;
  content: string;
  description?: string;
  enabled: boolean;
  createdAt?: number;
  updatedAt?: number;
}

export type PiPromptFileKind = "system_override" | "system_append";
export interface PiPromptFile {
  exists: boolean;
  revision: string;
  content: string;
}
export interface PiPromptTemplate {
  slug: string;
  content: string;
  revision: string;
}
export interface DailyMemoryFile {
  filename: string;
  date: string;
  sizeBytes: number;
  modifiedAt: number;
  preview: string;
}
export interface DailyMemoryHit {
  filename: string;
  date: string;
  sizeBytes: number;
  modifiedAt: number;
  snippet: string;
  matchCount: number;
}
export type HermesMemoryKind = "memory" | "user";
export interface HermesMemoryLimits {
  memory: number;
  user: number;
  memoryEnabled: boolean;
  userEnabled: boolean;
}

export interface McpServer {
  id: string;
  name: string;
  server: Obj;
  apps: Record<string, boolean>;
  description?: string;
  homepage?: string;
  docs?: string;
  tags?: string[];
}

// Skills
export interface SkillApps { claude: boolean; codex: boolean; gemini: boolean; grokbuild: boolean; opencode: boolean; hermes: boolean; pi: boolean }
export interface InstalledSkill { id: string; name: string; description?: string; directory: string; repoOwner?: string; repoName?: string; repoBranch?: string; readmeUrl?: string; apps: SkillApps; installedAt: number; contentHash?: string; updatedAt: number }
export interface DiscoverableSkill { key: string; name: string; description: string; directory: string; readmeUrl: string | null; repoOwner: string; repoName: string; repoBranch: string }
export interface SkillRepo { owner: string; name: string; branch: string; enabled: boolean }
export interface UnmanagedSkill { directory: string; name: string; description?: string; foundIn: string[]; path: string }
export interface SkillBackupEntry { backupId: string; backupPath: string; createdAt: number; skill: InstalledSkill; sourcePath: string }
export interface SkillUpdateInfo { id: string; name: string; currentHash: string | null; remoteHash: string }
export interface StorageMigrationResult { migratedCount: number; skippedCount: number; errors: string[] }
export interface SkillsShSearchItem { key: string; name: string; directory: string; repoOwner: string; repoName: string; repoBranch: string; installs: number; readmeUrl: string | null }

export interface AppSettings {
  language?: string;
  visibleApps?: Record<string, boolean>;
  launchOnStartup?: boolean;
  showInTray?: boolean;
  minimizeToTrayOnClose?: boolean;
  enableLocalProxy?: boolean;
  enableFailoverToggle?: boolean;
  sessionAutoSyncEnabled?: boolean;
  [key: string]: Json;
}

// Backup and sync
export interface DbBackupEntry {
  filename: string;
  sizeBytes: number;
  createdAt: string;
}
export interface SyncStatus {
  lastSyncAt?: number;
  lastError?: string;
  lastErrorSource?: string;
  lastErrorTold?: Told;
  lastRemoteEtag?: string;
  lastLocalManifestHash?: string;
  lastRemoteManifestHash?: string;
}
export interface WebDavSyncSettings {
  enabled: boolean;
  autoSync: boolean;
  baseUrl: string;
  username: string;
  password: string;
  remoteRoot: string;
  profile: string;
  /** A plain "http://" address on another machine was accepted knowingly. */
  allowPlainHttp?: boolean;
  status?: SyncStatus;
}
export interface S3SyncSettings {
  enabled: boolean;
  autoSync: boolean;
  region: string;
  bucket: string;
  accessKeyId: string;
  secretAccessKey: string;
  endpoint: string;
  remoteRoot: string;
  profile: string;
  allowPlainHttp?: boolean;
  status?: SyncStatus;
}
export type RemoteSnapshotInfo =
  | { empty: true }
  | { empty?: undefined; deviceName: string; createdAt: string; snapshotId: string; version: number; protocolVersion: number; dbCompatVersion: number | null; compatible: boolean; artifacts: string[]; layout: string; remotePath: string };
export interface SyncOutcome {
  status?: string;
  success?: boolean;
  message?: string;
  backupId?: string;
  warning?: string;
  warnings?: Warning[];
  [key: string]: Json;
}
export interface SyncStatusEvent {
  source: string;
  status: "success" | "error";
  error?: string;
  told?: Told;
}

export interface ProxyStatus {
  running: boolean;
  address: string;
  port: number;
  active_connections: number;
  total_requests: number;
  success_requests: number;
  failed_requests: number;
  success_rate: number;
  uptime_seconds: number;
  current_provider?: string | null;
  current_provider_id?: string | null;
  last_request_at?: string | null;
  last_error?: string | null;
  failover_count: number;
  active_targets?: Json;
}

export interface AppProxyConfig {
  appType: string;
  enabled: boolean;
  autoFailoverEnabled: boolean;
  maxRetries: number;
  streamingFirstByteTimeout: number;
  streamingIdleTimeout: number;
  nonStreamingTimeout: number;
  circuitFailureThreshold: number;
  circuitSuccessThreshold: number;
  circuitTimeoutSeconds: number;
  circuitErrorRateThreshold: number;
  circuitMinRequests: number;
}

export interface GlobalProxyConfig {
  proxyEnabled: boolean;
  listenAddress: string;
  listenPort: number;
  enableLogging: boolean;
}

export interface ProviderHealth {
  provider_id: string;
  app_type: string;
  is_healthy: boolean;
  consecutive_failures: number;
  last_success_at?: string | null;
  last_failure_at?: string | null;
  last_error?: string | null;
}

export interface Account {
  id: string;
  provider?: string;
  login: string;
  avatar_url?: string | null;
  authenticated_at?: number;
  is_default?: boolean;
  github_domain?: string | null;
  reauth_required?: boolean;
  requires_reauth?: boolean;
}

export interface DeviceCode {
  provider?: string;
  device_code: string;
  user_code: string;
  verification_uri: string;
  expires_in: number;
  interval: number;
}

export interface UsageSummary {
  totalRequests: number;
  totalCost: string | number;
  totalInputTokens: number;
  totalOutputTokens: number;
  totalCacheCreationTokens: number;
  totalCacheReadTokens: number;
  successRate: number;
  realTotalTokens?: number;
  cacheHitRate?: number;
}

export interface DailyUsage {
  date: string;
  requestCount: number;
  totalCost: string | number;
  totalTokens: number;
}


export type { ModelStats, ProviderStats } from "./generated/commands";
import type { ModelStats, ProviderStats } from "./generated/commands";

export interface RequestLog {
  requestId: string;
  providerId: string;
  providerName?: string;
  appType: string;
  model: string;
  requestModel?: string;
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheCreationTokens: number;
  totalCostUsd: string | number;
  isStreaming: boolean;
  latencyMs: number;
  firstTokenMs?: number | null;
  durationMs?: number | null;
  statusCode: number;
  errorMessage?: string | null;
  createdAt: number;
  /** False for a request whose model has no price: its cost of zero is unknown, not free. */
  priced?: boolean;
  [key: string]: Json;
}

export interface LogFilters {
  appType?: string;
  providerName?: string;
  model?: string;
  statusCode?: number;
  startDate?: number;
  endDate?: number;
}

export interface ModelPricing {
  modelId: string;
  displayName: string;
  inputCostPerMillion: string;
  outputCostPerMillion: string;
  cacheReadCostPerMillion: string;
  cacheCreationCostPerMillion: string;
}

export interface RectifierConfig {
  enabled: boolean;
  requestThinkingSignature: boolean;
  requestThinkingBudget: boolean;
  requestMediaFallback: boolean;
  requestMediaHeuristic: boolean;
}
export interface OptimizerConfig {
  enabled: boolean;
  thinkingOptimizer: boolean;
  cacheInjection: boolean;
}
export interface CopilotOptimizerConfig {
  enabled: boolean;
  [key: string]: boolean | string;
}
export interface LogConfig {
  enabled: boolean;
  level: string;
}

export interface InitError {
  path?: string;
  error?: string;
  kind?: string;
  db_version?: number;
  supported_version?: number;
}

// Sessions: the tools' own conversation logs, and the usage imported from them.
export interface SessionMeta {
  providerId: string;
  sessionId: string;
  title?: string;
  summary?: string;
  projectDir?: string;
  createdAt?: number;
  lastActiveAt?: number;
  sourcePath?: string;
  resumeCommand?: string;
}
export interface SessionMessage {
  role: string;
  content: string;
  ts?: number;
}
export interface DeleteSessionRequest {
  providerId: string;
  sessionId: string;
  sourcePath: string;
}
export interface DeleteSessionResult extends DeleteSessionRequest {
  success: boolean;
  error?: string;
}
/** Whether requests' usage reaches the database: not while a full disk keeps rows in memory. */
export interface UsageRecordingStatus {
  recording: boolean;
  heldRows: number;
  lostRows: number;
  error?: string;
  since?: number;
}

export interface SessionSyncResult {
  imported: number;
  skipped: number;
  filesScanned: number;
  suspectedDuplicates: number;
  deferredFiles: number;
  errors: string[];
}

type UsageFilter = { startDate?: number; endDate?: number; appType?: string; providerName?: string; model?: string };
/** What a write of OpenClaw's file answers: its backup, and what the file's check warns of. */
type BackupResult = OpenClawWriteOutcome;

// Quotas, usage queries, model lists and stream checks.
export interface QuotaTier {
  name: string;
  utilization: number;
  resetsAt: string | null;
  usedValueUsd?: number;
  maxValueUsd?: number;
}
export interface SubscriptionQuota {
  tool: string;
  credentialStatus: "valid" | "expired" | "not_found" | "parse_error";
  credentialMessage: string | null;
  success: boolean;
  tiers: QuotaTier[];
  extraUsage: { isEnabled: boolean; monthlyLimit: number | null; usedCredits: number | null; utilization: number | null; currency: string | null } | null;
  error: string | null;
  queriedAt: number | null;
}
export interface UsageData {
  planName?: string;
  extra?: string;
  isValid?: boolean;
  invalidMessage?: string;
  total?: number;
  used?: number;
  remaining?: number;
  unit?: string;
}
export interface UsageResult {
  success: boolean;
  data?: UsageData[] | null;
  error?: string | null;
}
export interface UsageScript {
  enabled: boolean;
  language: string;
  code: string;
  timeout?: number;
  apiKey?: string;
  baseUrl?: string;
  accessToken?: string;
  userId?: string;
  templateType?: string;
  autoQueryInterval?: number;
  codingPlanProvider?: string;
  accessKeyId?: string;
  secretAccessKey?: string;
  teamOrganizationId?: string;
  teamProjectId?: string;
}
export interface FetchedModel {
  id: string;
  ownedBy: string | null;
}
export type { StreamCheckResult } from "./generated/commands";
/** An OpenCode plugin's own file, as the core reads it. */
export interface OmoLocalFile {
  agents: unknown;
  categories: unknown;
  otherFields: Obj | null;
  filePath: string;
  lastModified: string | null;
}
export interface StreamCheckConfig {
  timeoutSecs: number;
  maxRetries: number;
  degradedThresholdMs: number;
}

/** The commands the screens call, as they call them. */
export interface Commands {
  get_subscription_quota: [{ tool: string }, SubscriptionQuota];
  get_coding_plan_quota: [{ baseUrl: string; apiKey: string; accessKeyId?: string; secretAccessKey?: string; codingPlanProvider?: string; teamOrganizationId?: string; teamProjectId?: string }, SubscriptionQuota];
  get_balance: [{ baseUrl: string; apiKey: string }, UsageResult];
  queryProviderUsage: [{ providerId: string; app: string }, UsageResult];
  testUsageScript: [{ providerId: string; app: string; scriptCode: string; timeout?: number; apiKey?: string; baseUrl?: string; accessToken?: string; userId?: string; templateType?: string }, UsageResult];
  fetch_models_for_config: [{ baseUrl: string; apiKey: string; isFullUrl?: boolean; modelsUrl?: string; customUserAgent?: string; apiFormat?: string; requestHeaders?: Record<string, string> }, FetchedModel[]];
  get_opencode_models: [Obj, { providerId: string; modelId: string }[]];
  get_stream_check_config: [Obj, StreamCheckConfig];
  save_stream_check_config: [{ config: StreamCheckConfig }, null];
  get_codex_oauth_quota: [{ accountId?: string }, SubscriptionQuota];
  get_xai_oauth_quota: [{ accountId?: string }, SubscriptionQuota];
  get_codex_oauth_models: [{ accountId?: string }, FetchedModel[]];
  get_xai_oauth_models: [{ accountId?: string }, FetchedModel[]];
  get_grok_billing_host: [Obj, string | null];
  save_grok_billing_host: [{ origin: string }, null];
  // Providers
  get_providers: [{ app: AppId }, Record<string, Provider>];
  get_current_provider: [{ app: AppId }, string];
  add_provider: [{ app: AppId; provider: Provider; addToLive?: boolean }, boolean];
  update_provider: [{ app: AppId; provider: Provider; originalId?: string }, { warnings: Warning[] }];
  delete_provider: [{ app: AppId; id: string }, boolean];
  switch_provider: [{ app: AppId; id: string }, { warnings?: Warning[] }];
  import_default_config: [{ app: AppId }, boolean];
  update_providers_sort_order: [{ app: AppId; updates: { id: string; sortIndex: number }[] }, boolean];
  read_live_provider_settings: [{ app: AppId }, Json];
  read_provider_fields: [
    { app: AppId; settings: Obj[]; metas?: (Obj | null)[] },
    ({ url: string; urlAt: string; key: string; keyAt: string; model: string; models: string[]; name: string; builtin: boolean; format: string } | null)[],
  ];
  write_provider_fields: [{ app: AppId; settings: Obj; fields: { url?: string; key?: string; model?: string }; id?: string; name?: string }, Obj];
  test_api_endpoints: [{ urls: string[]; timeoutSecs?: number }, { url: string; latency?: number | null; status?: number | null; error?: string | null }[]];
  get_custom_endpoints: [{ app: AppId; providerId: string }, CustomEndpoint[]];
  add_custom_endpoint: [{ app: AppId; providerId: string; url: string }, null];
  remove_custom_endpoint: [{ app: AppId; providerId: string; url: string }, null];
  get_universal_providers: [Obj, Record<string, UniversalProvider>];
  upsert_universal_provider: [{ provider: UniversalProvider }, boolean];
  delete_universal_provider: [{ id: string }, boolean];
  sync_universal_provider: [{ id: string }, boolean];
  get_common_config_snippet: [{ appType: AppId }, string | null];
  set_common_config_snippet: [{ appType: AppId; snippet: string }, { warnings: Warning[] }];
  get_claude_desktop_status: [Obj, Obj];
  import_opencode_providers_from_live: [Obj, number];
  get_claude_config_status: [Obj, { exists: boolean; path: string }];
  read_omo_local_file: [Obj, OmoLocalFile];
  read_omo_slim_local_file: [Obj, OmoLocalFile];
  get_hermes_model_config: [Obj, Obj | null];
  get_hermes_live_provider_ids: [Obj, string[]];
  get_hermes_live_provider: [{ providerId: string }, Obj | null];
  import_hermes_providers_from_live: [Obj, number];
  import_openclaw_providers_from_live: [Obj, number];
  get_openclaw_default_model: [Obj, { primary?: string; fallbacks?: string[] } | null];
  get_openclaw_tools: [Obj, { profile?: string; allow?: string[]; deny?: string[] }];
  set_openclaw_tools: [{ tools: { profile?: string; allow?: string[]; deny?: string[] } }, BackupResult];
  get_openclaw_env: [Obj, Obj];
  set_openclaw_env: [{ env: Obj }, BackupResult];
  get_openclaw_agents_defaults: [Obj, Obj | null];
  set_openclaw_agents_defaults: [{ defaults: Obj }, BackupResult];
  get_openclaw_model_catalog: [Obj, Record<string, { alias?: string }> | null];
  get_current_omo_provider_id: [Obj, string];
  disable_current_omo: [Obj, null];
  get_current_omo_slim_provider_id: [Obj, string];
  disable_current_omo_slim: [Obj, null];
  // Proxy
  start_proxy_server: [Obj, { address: string; port: number; started_at: string }];
  stop_proxy_server: [Obj, null];
  stop_proxy_with_restore: [Obj, { warnings: Warning[] }];
  get_proxy_status: [Obj, ProxyStatus];
  get_proxy_takeover_status: [Obj, Record<string, boolean>];
  set_proxy_takeover_for_app: [{ appType: string; enabled: boolean }, { warnings: Warning[] }];
  get_global_proxy_config: [Obj, GlobalProxyConfig];
  update_global_proxy_config: [{ config: GlobalProxyConfig }, null];
  get_proxy_config_for_app: [{ appType: string }, AppProxyConfig];
  update_proxy_config_for_app: [{ config: AppProxyConfig }, null];
  get_failover_queue: [{ appType: string }, { providerId: string; providerName: string; sortIndex?: number; providerNotes?: string }[]];
  get_available_providers_for_failover: [{ appType: string }, Provider[]];
  add_to_failover_queue: [{ appType: string; providerId: string }, null];
  remove_from_failover_queue: [{ appType: string; providerId: string }, null];
  get_auto_failover_enabled: [{ appType: string }, boolean];
  set_auto_failover_enabled: [{ appType: string; enabled: boolean }, null];
  get_provider_health: [{ providerId: string; appType: string }, ProviderHealth];
  reset_circuit_breaker: [{ providerId: string; appType: string }, null];
  get_global_proxy_url: [Obj, string | null];
  set_global_proxy_url: [{ url: string }, null];
  test_proxy_url: [{ url: string }, { success: boolean; latencyMs?: number | null; error?: string | null }];
  scan_local_proxies: [Obj, { url: string; proxyType: string; port: number }[]];
  get_upstream_proxy_status: [Obj, { enabled: boolean; proxyUrl: string | null }];
  get_rectifier_config: [Obj, RectifierConfig];
  set_rectifier_config: [{ config: RectifierConfig }, boolean];
  get_optimizer_config: [Obj, OptimizerConfig];
  set_optimizer_config: [{ config: OptimizerConfig }, boolean];
  get_copilot_optimizer_config: [Obj, CopilotOptimizerConfig];
  set_copilot_optimizer_config: [{ config: CopilotOptimizerConfig }, boolean];
  // Accounts
  auth_get_status: [{ authProvider: string }, { provider: string; authenticated: boolean; default_account_id?: string | null; migration_error?: string | null; accounts: Account[] }];
  auth_start_login: [{ authProvider: string; githubDomain?: string }, DeviceCode];
  auth_poll_for_account: [{ authProvider: string; deviceCode: string; githubDomain?: string }, Account | null];
  auth_cancel_login: [{ authProvider: string; deviceCode: string }, boolean];
  auth_remove_account: [{ authProvider: string; accountId: string }, null];
  auth_set_default_account: [{ authProvider: string; accountId: string }, null];
  auth_logout: [{ authProvider: string }, null];
  // Sessions
  list_sessions: [Obj, SessionMeta[]];
  get_session_messages: [{ providerId: string; sourcePath: string }, SessionMessage[]];
  delete_session: [{ providerId: string; sessionId: string; sourcePath: string }, boolean];
  delete_sessions: [{ items: DeleteSessionRequest[] }, DeleteSessionResult[]];
  launch_session_terminal: [{ command: string; cwd?: string }, boolean];
  get_pi_session_discovery: [Obj, { status: string; configuredPath?: string; reason?: string }];
  sync_session_usage: [Obj, SessionSyncResult];
  rebuild_codex_usage: [Obj, SessionSyncResult];
  // Usage
  get_usage_summary: [UsageFilter, UsageSummary];
  get_usage_trends: [UsageFilter, DailyUsage[]];
  get_provider_stats: [UsageFilter, ProviderStats[]];
  get_model_stats: [UsageFilter, ModelStats[]];
  get_request_logs: [{ filters: LogFilters; page: number; pageSize: number }, { data: RequestLog[]; total: number; page: number; pageSize: number }];
  get_request_detail: [{ requestId: string }, RequestLog | null];
  get_usage_recording_status: [Obj, UsageRecordingStatus];
  get_model_pricing: [Obj, ModelPricing[]];
  update_model_pricing: [{ modelId: string; displayName: string; inputCost: string; outputCost: string; cacheReadCost: string; cacheCreationCost: string }, null];
  delete_model_pricing: [{ modelId: string }, null];
  // MCP
  get_mcp_servers: [Obj, Record<string, McpServer>];
  upsert_mcp_server: [{ server: McpServer }, { warnings: Warning[] }];
  delete_mcp_server: [{ id: string }, boolean];
  toggle_mcp_app: [{ serverId: string; app: string; enabled: boolean }, { warnings: Warning[] }];
  import_mcp_from_apps: [Obj, number];
  // Deep links, profiles, and the tools' installs, terminals and environment
  parse_deeplink: [{ url: string }, DeepLinkRequest];
  merge_deeplink_config: [{ request: DeepLinkRequest }, DeepLinkRequest];
  review_deeplink: [{ request: DeepLinkRequest }, DeepLinkReview];
  import_from_deeplink_unified: [{ request: DeepLinkRequest }, Obj];
  list_profiles: [Obj, { profiles: ProfileInfo[]; currentIds: { claude: string | null; claudeDesktop: string | null; codex: string | null } }];
  create_profile: [{ name: string; scope: string }, ProfileInfo];
  update_profile: [{ id: string; name?: string; resnapshot?: boolean; scope?: string }, ProfileInfo];
  delete_profile: [{ id: string }, null];
  clear_current_profile: [{ scope: string }, null];
  apply_profile: [{ id: string; scope: string }, Warning[]];
  get_tool_versions: [{ tools?: string[] }, ToolVersion[]];
  probe_tool_installations: [{ tools: string[] }, ToolInstallationProbe[]];
  run_tool_lifecycle_action: [{ tools: string[]; action: "install" | "update" }, null];
  open_provider_terminal: [{ app: string; providerId: string; cwd?: string }, boolean];
  check_env_conflicts: [{ app: string }, EnvConflict[]];
  delete_env_vars: [{ conflicts: EnvConflict[] }, BackupInfo];
  restore_env_backup: [{ backupPath: string }, null];
  // Skills
  get_installed_skills: [Obj, InstalledSkill[]];
  get_skill_repos: [Obj, SkillRepo[]];
  add_skill_repo: [{ repo: SkillRepo }, boolean];
  remove_skill_repo: [{ owner: string; name: string }, boolean];
  discover_available_skills: [Obj, DiscoverableSkill[]];
  install_skill_unified: [{ skill: DiscoverableSkill; currentApp: string }, InstalledSkill];
  install_skills_from_zip: [{ filePath: string; currentApp: string }, InstalledSkill[]];
  pick_zip_file: [{ title?: string }, string | null];
  toggle_skill_app: [{ id: string; app: string; enabled: boolean }, boolean];
  uninstall_skill_unified: [{ id: string }, { backupPath?: string; preservedPiPath?: string; piCleanupIncomplete?: boolean; warnings?: Warning[] }];
  scan_unmanaged_skills: [Obj, UnmanagedSkill[]];
  import_skills_from_apps: [{ imports: { directory: string; apps: Partial<SkillApps> }[] }, InstalledSkill[]];
  get_skill_backups: [Obj, SkillBackupEntry[]];
  delete_skill_backup: [{ backupId: string }, boolean];
  restore_skill_backup: [{ backupId: string; currentApp: string }, InstalledSkill];
  check_skill_updates: [Obj, SkillUpdateInfo[]];
  update_skill: [{ id: string }, InstalledSkill];
  search_skills_sh: [{ query: string; limit: number; offset: number }, { skills: SkillsShSearchItem[]; totalCount: number; query: string }];
  get_skills_migration_result: [Obj, { count: number; error?: string } | null];
  // Prompts, Pi's instruction files, OpenClaw's workspace, Hermes and Claude's plugin
  get_prompts: [{ app: string }, Record<string, Prompt>];
  upsert_prompt: [{ app: string; id: string; prompt: Prompt }, { warnings: Warning[] }];
  delete_prompt: [{ app: string; id: string }, null];
  enable_prompt: [{ app: string; id: string }, { warnings: Warning[] }];
  import_prompt_from_file: [{ app: string }, string];
  get_current_prompt_file_content: [{ app: string }, string | null];
  get_pi_prompt_file: [{ kind: PiPromptFileKind }, PiPromptFile];
  replace_pi_prompt_file: [{ kind: PiPromptFileKind; expectedRevision: string; content: string }, PiPromptFile];
  delete_pi_prompt_file: [{ kind: PiPromptFileKind; expectedRevision: string }, boolean];
  list_pi_prompt_templates: [Obj, PiPromptTemplate[]];
  upsert_pi_prompt_template: [{ slug: string; originalSlug?: string | null; expectedRevision: string; content: string }, PiPromptTemplate];
  delete_pi_prompt_template: [{ slug: string; expectedRevision: string }, boolean];
  read_workspace_file: [{ filename: string }, string | null];
  write_workspace_file: [{ filename: string; content: string }, null];
  open_workspace_directory: [{ subdir: string }, boolean];
  list_daily_memory_files: [Obj, DailyMemoryFile[]];
  read_daily_memory_file: [{ filename: string }, string | null];
  write_daily_memory_file: [{ filename: string; content: string }, null];
  delete_daily_memory_file: [{ filename: string }, null];
  search_daily_memory_files: [{ query: string }, DailyMemoryHit[]];
  get_hermes_memory: [{ kind: HermesMemoryKind }, string];
  set_hermes_memory: [{ kind: HermesMemoryKind; content: string }, null];
  get_hermes_memory_limits: [Obj, HermesMemoryLimits];
  set_hermes_memory_enabled: [{ kind: HermesMemoryKind; enabled: boolean }, { backupPath?: string }];
  open_hermes_web_ui: [{ path?: string | null }, null];
  launch_hermes_dashboard: [Obj, null];
  get_claude_plugin_status: [Obj, { exists: boolean; path: string }];
  is_claude_plugin_applied: [Obj, boolean];
  apply_claude_plugin_config: [{ official: boolean }, boolean];
  apply_claude_onboarding_skip: [Obj, boolean];
  clear_claude_onboarding_skip: [Obj, boolean];
  // Settings and the application
  get_settings: [Obj, AppSettings];
  save_settings: [{ settings: AppSettings }, boolean];
  get_log_config: [Obj, LogConfig];
  set_log_config: [{ config: LogConfig }, boolean];
  set_auto_launch: [{ enabled: boolean }, boolean];
  get_auto_launch_status: [Obj, boolean];
  get_app_config_dir_override: [Obj, string | null];
  set_app_config_dir_override: [{ path?: string | null }, boolean];
  pick_directory: [{ defaultPath?: string }, string | null];
  get_init_error: [Obj, InitError | null];
  check_for_updates: [Obj, boolean];
  check_app_update_available: [Obj, string | null];
  install_update_and_restart: [Obj, boolean];
  set_window_theme: [{ theme: string }, null];
  is_lightweight_mode: [Obj, boolean];
  copy_text_to_clipboard: [{ text: string }, boolean];
  update_tray_menu: [Obj, boolean];
  open_external: [{ url: string }, boolean];
  // Backup and sync
  list_db_backups: [Obj, DbBackupEntry[]];
  create_db_backup: [Obj, string];
  restore_db_backup: [{ filename: string }, { backupId: string; warning?: string }];
  rename_db_backup: [{ oldFilename: string; newName: string }, string];
  delete_db_backup: [{ filename: string }, null];
  export_config_to_file: [{ filePath: string }, SyncOutcome];
  import_config_from_file: [{ filePath: string }, SyncOutcome];
  sync_current_providers_live: [Obj, SyncOutcome];
  get_import_review: [Obj, ImportReview];
  settle_import_review: [{ accept: boolean; take?: { mcpServers: string[]; variables: ImportReview["variables"]; providers: ImportReview["providers"] } }, ImportReview];
  save_file_dialog: [{ defaultName: string; title?: string }, string | null];
  open_file_dialog: [{ title?: string }, string | null];
  open_zip_file_dialog: [Obj, string | null];
  webdav_test_connection: [{ settings: WebDavSyncSettings; preserveEmptyPassword?: boolean }, SyncOutcome];
  webdav_sync_save_settings: [{ settings: WebDavSyncSettings; passwordTouched?: boolean }, SyncOutcome];
  webdav_sync_upload: [Obj, SyncOutcome];
  webdav_sync_download: [Obj, SyncOutcome];
  webdav_sync_fetch_remote_info: [Obj, RemoteSnapshotInfo];
  s3_test_connection: [{ settings: S3SyncSettings; preserveEmptyPassword?: boolean }, SyncOutcome];
  s3_sync_save_settings: [{ settings: S3SyncSettings; passwordTouched?: boolean }, SyncOutcome];
  s3_sync_upload: [Obj, SyncOutcome];
  s3_sync_download: [Obj, SyncOutcome];
  s3_sync_fetch_remote_info: [Obj, RemoteSnapshotInfo];
}


/** Every event the page listens to, with its payload. */
export interface Events {
  "provider-switched": { appType: string; providerId: string; source?: string };
  "proxy-flags-changed": { appType: string; proxyEnabled: boolean; autoFailoverEnabled: boolean };
  "proxy-official-warning": { appType: string; providerName: string };
  "live-file-kept-aside": { appType: string; path: string; copy: string; error: string };
  "usage-log-recorded": null;
  "usage-cache-updated": Json;
  "universal-provider-synced": Json;
  "update-download-progress": { downloaded?: number; total?: number | null; [key: string]: Json };
  "webdav-sync-status-updated": SyncStatusEvent;
  "s3-sync-status-updated": SyncStatusEvent;
  "deeplink-import": DeepLinkRequest;
  "deeplink-error": { url: string; error: string; told?: Told };
  "profile-applied": { profileId: string | null; scope: string };
  "circuit-breaker-opened": { appType: string; providerId: string };
  "failover-saved": { appType: string; providerId: string; failedProviderId: string };
  "proxy-takeover-not-restored": { appType: string; error: string; told?: Told };
  "tray-action-refused": { appType: string; action: "switch" | "auto"; providerId: string; error: string; told?: Told };
  "tool-lifecycle-output": { action: "install" | "update"; tools: string[]; stream: "stdout" | "stderr"; line: string };
}


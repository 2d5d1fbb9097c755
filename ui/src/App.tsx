// The window: a narrow side bar of screens, and the chosen screen beside it.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Notices } from "./components/notice";
import { Ask } from "./components/ui";
import { unsavedEdits } from "./components/unsaved";
import { APP_NAMES, visibleApps } from "./core/apps";
import i18n, { applyLanguage } from "./core/i18n";
import { call, listen, type CommandName } from "./core/ipc";
import { notify } from "./components/notice";
import { queryClient, refreshAll, useCommand } from "./core/query";
import { AccountsPage } from "./features/accounts/AccountsPage";
import { McpPage } from "./features/mcp/McpPage";
import { PromptsPage } from "./features/prompts/PromptsPage";
import { ProvidersPage } from "./features/providers/ProvidersPage";
import { ProxyPage } from "./features/proxy/ProxyPage";
import { DeepLinkConfirm } from "./features/deeplink/DeepLinkConfirm";
import { ToolsPage } from "./features/tools/ToolsPage";
import { SessionsPage } from "./features/sessions/SessionsPage";
import { SettingsPage } from "./features/settings/SettingsPage";
import { SkillsPage } from "./features/skills/SkillsPage";
import { UsagePage } from "./features/usage/UsagePage";
import { TooNew } from "./TooNew";

const SCREENS = ["providers", "proxy", "usage", "sessions", "mcp", "skills", "prompts", "accounts", "tools", "settings"] as const;
type Screen = (typeof SCREENS)[number];

const ICONS: Record<Screen, string> = {
  providers: "M4 6h16M4 12h16M4 18h10",
  proxy: "M4 12h5l3-6 3 12 3-6h2",
  usage: "M5 19V11M10 19V5M15 19v-8M20 19v-4",
  sessions: "M4 5h16v10H8l-4 4zM8 9h8M8 12h5",
  mcp: "M8 4v6M16 4v6M6 10h12v3a6 6 0 0 1-12 0zM12 19v2",
  skills: "M12 3l2.5 5 5.5.8-4 3.9.9 5.5L12 15.6 7.1 18.2l.9-5.5-4-3.9 5.5-.8z",
  prompts: "M6 4h9l3 3v13H6zM9 10h6M9 14h6M9 18h3",
  accounts: "M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21c1-4 4-6 8-6s7 2 8 6",
  tools: "M14 6l4 4-8 8H6v-4zM13 7l4 4",
  settings: "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM12 2v3M12 19v3M2 12h3M19 12h3M5 5l2 2M17 17l2 2M5 19l2-2M17 7l2-2",
};

/** Which reads an event makes stale. */
const EVENT_REFRESH: Record<string, CommandName[]> = {
  "provider-switched": ["get_providers", "get_current_provider", "get_proxy_status"],
  "proxy-flags-changed": ["get_proxy_takeover_status", "get_auto_failover_enabled", "get_proxy_status"],
  "universal-provider-synced": ["get_universal_providers", "get_providers"],
  "usage-log-recorded": ["get_usage_summary", "get_usage_trends", "get_provider_stats", "get_model_stats", "get_request_logs", "get_proxy_status"],
  "usage-cache-updated": ["get_usage_summary", "get_usage_trends"],
  "profile-applied": ["list_profiles", "get_providers", "get_current_provider"],
};

/** A failover that changed a tool's current provider is told, with the provider's name. */
async function tellFailover(payload: { appType: string; providerId: string; source?: string }) {
  if (payload.source !== "failover") return;
  const app = payload.appType as keyof typeof APP_NAMES;
  let name = payload.providerId;
  try {
    name = (await call("get_providers", { app }))[payload.providerId]?.name ?? name;
  } catch {
    // The id will do.
  }
  notify(i18n.t("feedback.failedOver", { app: APP_NAMES[app] ?? app, name }), "warn");
}

export function App() {
  const { t } = useTranslation();
  const [screen, setScreen] = useState<Screen>("providers");
  // Leaving a screen that holds what was typed and not saved asks first.
  const [leaving, setLeaving] = useState<{ to: Screen; held: string[] } | null>(null);
  function go(to: Screen) {
    const held = to === screen ? [] : unsavedEdits();
    if (held.length) setLeaving({ to, held });
    else setScreen(to);
  }
  // Each screen opens at its top: the scrolling area is shared, so its offset would carry over.
  const content = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    content.current?.scrollTo({ top: 0 });
  }, [screen]);
  const initError = useCommand("get_init_error");
  const settings = useCommand("get_settings");
  // The mark on the Proxy item: the proxy may start or stop from the tray or at start-up, so it is asked now and then.
  const proxy = useCommand("get_proxy_status", undefined, { refetchInterval: 5000 });
  const [officialWarning, setOfficialWarning] = useState<{ appType: string; providerName: string } | null>(null);
  const [keptAside, setKeptAside] = useState<{ appType: string; path: string; copy: string; error: string } | null>(null);

  useEffect(() => applyLanguage(settings.data?.language), [settings.data?.language]);
  useEffect(() => {
    const stops = Object.entries(EVENT_REFRESH).map(([event, commands]) => listen(event as "provider-switched", () => void refreshAll(queryClient, commands)));
    stops.push(listen("proxy-official-warning", setOfficialWarning));
    stops.push(listen("provider-switched", (payload) => void tellFailover(payload)));
    stops.push(listen("live-file-kept-aside", setKeptAside));
    return () => stops.forEach((stop) => stop());
  }, []);

  if (initError.data?.kind === "db_version_too_new") return <TooNew error={initError.data} />;
  const apps = visibleApps(settings.data?.visibleApps as Record<string, boolean> | undefined);
  return (
    <div className="shell">
      <a
        className="skip-link"
        href="#page-title"
        onClick={(event) => {
          event.preventDefault();
          const first = content.current?.querySelector<HTMLElement>(".page-body button, .page-body [href], .page-body input, .page-body select, .page-body textarea, .page-body [tabindex='0']");
          (first ?? content.current)?.focus();
        }}
      >
        {t("nav.skip")}
      </a>
      <nav className="sidebar" aria-label={t("nav.label")}>
        <div className="brand">
          <img src="/icon.svg" alt="" width="22" height="22" />
          <span>Quilvane</span>
        </div>
        <ul>
          {SCREENS.map((name) => (
            <li key={name}>
              <button type="button" className={screen === name ? "nav-item active" : "nav-item"} aria-current={screen === name ? "page" : undefined} title={t(`nav.${name}`)} onClick={() => go(name)}>
                <svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true">
                  <path d={ICONS[name]} fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
                </svg>
                <span className="nav-label">{t(`nav.${name}`)}</span>
                {name === "proxy" && proxy.data?.running ? <span className="nav-badge" role="img" aria-label={t("proxy.running")} /> : null}
              </button>
            </li>
          ))}
        </ul>
      </nav>
      <main className="content" ref={content} tabIndex={-1}>
        {keptAside ? (
          <div className="note warn banner" role="alert">
            <span>{t("providers.keptAside", { app: APP_NAMES[keptAside.appType as keyof typeof APP_NAMES] ?? keptAside.appType, path: keptAside.path, copy: keptAside.copy })}</span>
            <button type="button" className="ghost small" onClick={() => setKeptAside(null)}>
              {t("common.dismiss")}
            </button>
          </div>
        ) : null}
        {officialWarning ? (
          <div className="note warn banner" role="alert">
            <span>{t("proxy.officialWarning", { provider: officialWarning.providerName, app: APP_NAMES[officialWarning.appType as keyof typeof APP_NAMES] ?? officialWarning.appType })}</span>
            <button type="button" className="ghost small" onClick={() => setOfficialWarning(null)}>
              {t("common.dismiss")}
            </button>
          </div>
        ) : null}
        {screen === "providers" ? <ProvidersPage apps={apps} /> : null}
        {screen === "proxy" ? <ProxyPage /> : null}
        {screen === "usage" ? <UsagePage /> : null}
        {screen === "sessions" ? <SessionsPage /> : null}
        {screen === "mcp" ? <McpPage /> : null}
        {screen === "skills" ? <SkillsPage /> : null}
        {screen === "prompts" ? <PromptsPage /> : null}
        {screen === "accounts" ? <AccountsPage /> : null}
        {screen === "tools" ? <ToolsPage /> : null}
        {screen === "settings" ? <SettingsPage /> : null}
        <DeepLinkConfirm />
        <Ask
          open={leaving !== null}
          onOpenChange={(open) => !open && setLeaving(null)}
          title={t("unsaved.screenTitle")}
          text={t("unsaved.screenText", { what: leaving?.held.join(", ") ?? "" })}
          action={t("unsaved.leave")}
          onConfirm={() => {
            if (leaving) setScreen(leaving.to);
            setLeaving(null);
          }}
        />
      </main>
      <Notices />
    </div>
  );
}

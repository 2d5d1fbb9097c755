// The window: a narrow side bar of screens, and the chosen screen beside it.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Notices } from "./components/notice";
import { LeaveUnsaved } from "./components/LeaveUnsaved";
import { unsavedEdits } from "./components/unsaved";
import { APP_NAMES, visibleApps, type AppId } from "./core/apps";
import i18n, { applyLanguage } from "./core/i18n";
import { isToldKind, toldWords, type Told } from "./core/told";
import { EVENTS, eventRow } from "./core/events";
import { call, listen, listening, type Events } from "./core/ipc";
import { notify, notifyRepeating } from "./components/notice";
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

/** A provider's name for a notice; its id when it cannot be read. */
async function providerName(app: string, id: string): Promise<string> {
  try {
    return (await call("get_providers", { app: app as AppId }))[id]?.name ?? id;
  } catch {
    return id;
  }
}

/** What the core told of a failure, as a sentence of a notice: the kind in the window's words, or the window's own
 * `fallback` where the core had no kind beyond its text (a notice has no room for the text). */
function toldReason(told: Told | undefined, fallback: () => string): string {
  return told && isToldKind(told.kind) && told.kind !== "failed" && told.kind !== "message" ? toldWords(told) : fallback();
}

const appName = (app: string) => APP_NAMES[app as AppId] ?? app;
const inLog = () => i18n.t("feedback.reasonInLog");

// Each notice below is composed when it is shown, in the language in force then: an event may come before the
// stored language is applied, at start.

/** A switch the person did not make in the window (a failover, failover turned on) is told, with the name. */
async function tellSwitch(payload: { appType: string; providerId: string; source?: string }) {
  const key = payload.source === "failover" ? "feedback.failedOver" : payload.source === "failoverEnabled" ? "feedback.failoverMadeCurrent" : null;
  if (!key) return;
  const name = await providerName(payload.appType, payload.providerId);
  notify(() => i18n.t(key, { app: appName(payload.appType), name }), "warn");
}

/** The tray has no place for a refusal's reason: the window says it. */
async function tellTrayRefusal(payload: { appType: string; action: string; providerId: string; error: string; told?: Told }) {
  const reason = () => toldReason(payload.told, inLog);
  if (payload.action === "switch") {
    const name = await providerName(payload.appType, payload.providerId);
    notify(() => i18n.t("feedback.trayRefusedSwitch", { app: appName(payload.appType), name, reason: reason() }), "warn");
  } else {
    notify(() => i18n.t("feedback.trayRefusedAuto", { app: appName(payload.appType), reason: reason() }), "warn");
  }
}

/** A provider of the queue failed a request that the current provider then answered: nothing switched, so this is
 * told on its own, each time it happens, in one notice that counts the times while it is shown. */
async function tellSaved(payload: { appType: string; providerId: string; failedProviderId: string }) {
  const [name, failed] = await Promise.all([providerName(payload.appType, payload.providerId), providerName(payload.appType, payload.failedProviderId)]);
  const words = { app: appName(payload.appType), failed, name };
  notifyRepeating(`failover-saved:${payload.appType}:${payload.failedProviderId}:${payload.providerId}`, (times) =>
    times === 1 ? i18n.t("feedback.failoverSaved", words) : i18n.t("feedback.failoverSavedAgain", { ...words, count: times }),
  );
}

/** The proxy stopped sending to a provider that kept failing. */
async function tellBreaker(payload: { appType: string; providerId: string }) {
  const name = await providerName(payload.appType, payload.providerId);
  notify(() => i18n.t("feedback.breakerOpened", { app: appName(payload.appType), name }), "warn");
}

/** At start the proxy could not take a tool over again: the tool talks to its provider directly for now. */
function tellTakeoverNotRestored(payload: { appType: string; error: string; told?: Told }) {
  notify(() => i18n.t("feedback.takeoverNotRestored", { app: appName(payload.appType), reason: toldReason(payload.told, inLog) }), "warn");
}

/** A switch cut short that the start did not finish, since the file's address or key was changed by hand meanwhile. */
function tellSwitchNotFinished(payload: { appType: string; providerId: string; changed: string }) {
  notify(() => i18n.t("feedback.switchNotFinished", { app: appName(payload.appType), name: payload.providerId, changed: payload.changed }), "warn");
}

/** An automatic upload runs unasked: its failure is told. */
function tellSync(target: string, payload: { source: string; status: string; error?: string; told?: Told }) {
  if (payload.source !== "auto" || payload.status !== "error") return;
  notify(() => i18n.t("feedback.autoSyncFailed", { target, error: toldReason(payload.told, inLog) }), "warn");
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
  // A request that failed through the proxy is told wherever the person is, each time another one fails: the
  // Proxy screen says the reason in place, the notice says that it happened.
  const failed = useRef<number | null>(null);
  useEffect(() => {
    const count = proxy.data?.running ? proxy.data.failed_requests : null;
    if (count !== null && failed.current !== null && count > failed.current) {
      notify(() => i18n.t("feedback.requestFailed", { reason: i18n.t("feedback.reasonOnProxy") }), "warn");
    }
    failed.current = count;
  }, [proxy.data]);
  const [officialWarning, setOfficialWarning] = useState<{ appType: string; providerName: string } | null>(null);
  const [keptAside, setKeptAside] = useState<{ appType: string; path: string; copy: string; error: string } | null>(null);

  useEffect(() => applyLanguage(settings.data?.language), [settings.data?.language]);
  useEffect(() => {
    // The reads each event makes stale, as the table of events says.
    const stops = [...new Set(EVENTS.map((row) => row.event))].map((event) =>
      listen(event as keyof Events, (payload) => {
        const refreshes = eventRow(event, (payload as { source?: unknown } | null)?.source)?.refreshes;
        if (refreshes?.length) void refreshAll(queryClient, refreshes);
      }),
    );
    stops.push(listen("proxy-official-warning", setOfficialWarning));
    stops.push(listen("provider-switched", (payload) => void tellSwitch(payload)));
    stops.push(listen("tray-action-refused", (payload) => void tellTrayRefusal(payload)));
    stops.push(listen("circuit-breaker-opened", (payload) => void tellBreaker(payload)));
    stops.push(listen("failover-saved", (payload) => void tellSaved(payload)));
    stops.push(listen("proxy-takeover-not-restored", tellTakeoverNotRestored));
    stops.push(listen("switch-not-finished", tellSwitchNotFinished));
    stops.push(listen("webdav-sync-status-updated", (payload) => tellSync("WebDAV", payload)));
    stops.push(listen("s3-sync-status-updated", (payload) => tellSync("S3", payload)));
    stops.push(listen("live-file-kept-aside", setKeptAside));
    // The confirmation of links listens too: its effect ran before this one.
    listening();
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
          // The screen's first control, its header's actions ("Add provider") included.
          const first = content.current?.querySelector<HTMLElement>(".page :is(button, [href], input, select, textarea, [tabindex='0']):not(:disabled)");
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
        <LeaveUnsaved held={leaving?.held ?? null} onLeave={() => leaving && setScreen(leaving.to)} onClose={() => setLeaving(null)} />
      </main>
      <Notices />
    </div>
  );
}

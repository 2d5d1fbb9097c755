// Each visible tool's providers: which is current, switching, order, import, delete, and the tool's own
// settings that the core has commands for.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { notify, notifyLeftUndone } from "../../components/notice";
import { CardItem } from "../../components/roving";
import { LeaveUnsaved } from "../../components/LeaveUnsaved";
import { unsavedEdits } from "../../components/unsaved";
import { AppTabs, Ask, Confirm, EditorModal, Empty, ErrorNote, Loading, MaskedText, OriginalText, Page, Section } from "../../components/ui";
import { among, APP_NAMES, isTakenOver, TAKEOVER_APPS, TOOLS, type AppId } from "../../core/apps";
import type { Warning } from "../../core/generated/commands";
import { call, CommandError, type Obj, type Provider } from "../../core/ipc";
import { refreshAll, useAction, useCommand } from "../../core/query";
import { toldWords } from "../../core/told";
import { CheckAll, ProviderCheck } from "../quota/StreamCheck";
import { UsageBadge } from "../quota/UsageBadge";
import { formatRoute, needsProxy, takeoverWarning } from "./checks";
import { FormatHint, ProviderForm } from "./ProviderForm";
import { LimitBadge } from "./SpendingLimits";
import { useProviderFields } from "./settingsShape";
import { ToolSettings } from "./ToolSettings";
import { UniversalProviders } from "./UniversalProviders";

export function sortProviders(providers: Record<string, Provider> | undefined): Provider[] {
  return Object.values(providers ?? {}).sort(
    (a, b) => (a.sortIndex ?? Number.MAX_SAFE_INTEGER) - (b.sortIndex ?? Number.MAX_SAFE_INTEGER) || (a.createdAt ?? 0) - (b.createdAt ?? 0) || a.name.localeCompare(b.name),
  );
}

const VIEWS = ["list", "universal", "tool"] as const;

export function ProvidersPage({ apps }: { apps: AppId[] }) {
  const { t } = useTranslation();
  const [app, setApp] = useState<AppId>(apps[0] ?? "claude");
  const [view, setView] = useState<(typeof VIEWS)[number]>("list");
  const current = apps.includes(app) ? app : (apps[0] ?? "claude");
  // Another tool or view takes away what its editors hold unsaved: the page asks first, as leaving the screen does.
  const [leaving, setLeaving] = useState<{ go: () => void; held: string[] } | null>(null);
  function guarded(go: () => void) {
    const held = unsavedEdits();
    if (held.length) setLeaving({ go, held });
    else go();
  }
  return (
    <Page
      title={t("nav.providers")}
      actions={
        <AppTabs apps={VIEWS} value={view} onChange={(next) => next !== view && guarded(() => setView(next))} names={{ list: t("providers.views.list"), universal: t("providers.views.universal"), tool: t("providers.views.tool") }} label={t("providers.view")} className="segmented" />
      }
    >
      <LeaveUnsaved held={leaving?.held ?? null} onLeave={() => leaving?.go()} onClose={() => setLeaving(null)} />
      {view !== "universal" ? <AppTabs apps={apps} value={current} onChange={(next) => next !== current && guarded(() => setApp(next))} names={APP_NAMES} label={t("common.tool")} /> : null}
      {view === "list" ? <ProviderList key={current} app={current} /> : null}
      {view === "universal" ? <UniversalProviders /> : null}
      {view === "tool" ? <ToolSettings key={current} app={current} /> : null}
    </Page>
  );
}

function ProviderList({ app }: { app: AppId }) {
  const { t } = useTranslation();
  const providers = useCommand("get_providers", { app });
  const currentId = useCommand("get_current_provider", { app });
  const takenOver = useCommand("get_proxy_takeover_status");
  // With automatic failover on, the proxy serves the app's queue alone, whatever is current here.
  const failover = useCommand("get_auto_failover_enabled", { appType: app }, { enabled: among(TAKEOVER_APPS, app) });
  // Read for every tool with failover: a deletion says when it takes a provider out of the queue too.
  const queue = useCommand("get_failover_queue", { appType: app }, { enabled: among(TAKEOVER_APPS, app) });
  const queueDecides = isTakenOver(takenOver.data, app) && Boolean(failover.data);
  const refresh = ["get_providers", "get_current_provider", "get_shell_overrides"] as const;
  // The variables of a provider that the user's shell sets too, where the tool takes the shell's over its file.
  const overrides = useCommand("get_shell_overrides", { app });
  const switchTo = useAction("switch_provider", [...refresh, "get_proxy_status"]);
  const [switchedName, setSwitchedName] = useState<Record<string, string>>({});
  const remove = useAction("delete_provider", [...refresh, "get_failover_queue", "get_auto_failover_enabled"]);
  // The failover queue follows the providers' order, so it is read again with them.
  const reorder = useAction("update_providers_sort_order", [...refresh, "get_failover_queue"]);
  const importLive = useAction("import_default_config", [...refresh]);
  // A tool whose own files hold no provider to import copies those of another tool instead.
  const importsFrom = TOOLS.find((tool) => tool.id === app)?.importsFrom ?? null;
  const importFromOther = useAction("import_claude_desktop_providers_from_claude", [...refresh]);
  const [editing, setEditing] = useState<Provider | "new" | null>(null);
  const [warnings, setWarnings] = useState<Warning[]>([]);
  const [asking, setAsking] = useState<{ provider: Provider; dropped: string[] } | null>(null);
  // A provider the tool's client reaches only through the proxy, while the tool is not taken over.
  const [askingTakeover, setAskingTakeover] = useState<Provider | null>(null);
  const [takeoverError, setTakeoverError] = useState<CommandError | null>(null);
  const list = useMemo(() => sortProviders(providers.data), [providers.data]);
  const fields = useProviderFields(
    app,
    useMemo(() => list.map((provider) => provider.settingsConfig), [list]),
    useMemo(() => list.map((provider) => (provider.meta as Obj | undefined) ?? null), [list]),
  );
  // The format a provider declares, as the core reads it for the switch and the proxy.
  const declared = (provider: Provider) => fields.data?.[list.indexOf(provider)]?.format || undefined;
  // The current provider speaks another format than the tool: without a takeover nothing reaches it.
  const current = list.find((provider) => provider.id === currentId.data);
  const formatFor = current && takenOver.isSuccess && !isTakenOver(takenOver.data, app) && needsProxy(app, declared(current)) ? current : null;
  // The switch itself says when the tool's client cannot speak to the new provider without the takeover.
  const { format: switchedFormat, others: otherWarnings } = takeoverWarning(warnings);
  const hintFormat = switchedFormat ?? (formatFor ? declared(formatFor) : undefined);
  // A provider deleted meanwhile is named as its card named it, not by its id.
  const switchError =
    switchTo.error instanceof CommandError && switchTo.error.kind === "provider_not_found" && switchedName[switchTo.error.params.provider]
      ? new CommandError(switchTo.error.command, switchTo.error.message, switchTo.error.kind, { ...switchTo.error.params, provider: switchedName[switchTo.error.params.provider] })
      : switchTo.error;
  // A switch refused because its provider is gone takes the card, and the focus on it, away: the focus goes to
  // the note that says why, not to the page's body.
  const failureNote = useRef<HTMLDivElement>(null);
  const goneProvider = switchTo.error instanceof CommandError && switchTo.error.kind === "provider_not_found";
  useEffect(() => {
    if (goneProvider && (!document.activeElement || document.activeElement === document.body)) failureNote.current?.focus();
  }, [goneProvider, list]);
  const failure = switchError ?? takeoverError ?? remove.error ?? reorder.error ?? importLive.error ?? importFromOther.error;

  function move(index: number, by: number) {
    const order = [...list];
    const [item] = order.splice(index, 1);
    order.splice(index + by, 0, item);
    reorder.mutate({ app, updates: order.map((provider, sortIndex) => ({ id: provider.id, sortIndex })) }, { onSuccess: () => notify(t("feedback.moved", { name: item.name })) });
  }

  /**
   * Asks first when the tool reaches the provider only through the proxy and is not taken over, and when the
   * switch would drop settings from the tool's file that neither the provider nor the snippet keep.
   */
  async function askToSwitch(provider: Provider, formatAnswered = false) {
    setTakeoverError(null);
    if (!formatAnswered && among(TAKEOVER_APPS, app) && formatRoute(app, declared(provider)) === "takeover") {
      const taken = await call("get_proxy_takeover_status", {}).catch(() => takenOver.data);
      if (!isTakenOver(taken, app)) {
        setAskingTakeover(provider);
        return;
      }
    }
    let dropped: string[] = [];
    try {
      // What a switch drops from the tool's files is the core's to say.
      dropped = await call("get_switch_losses", { app, id: provider.id });
    } catch {
      // No live file to lose anything from.
    }
    if (dropped.length) setAsking({ provider, dropped });
    else doSwitch(provider);
  }

  /** Takes the tool over, then switches: the proxy then serves the provider, converting, and one notice says so. */
  async function takeOverAndSwitch(provider: Provider) {
    setAskingTakeover(null);
    let wasRunning = false;
    try {
      wasRunning = (await call("get_proxy_status", {})).running;
      const { warnings } = await call("set_proxy_takeover_for_app", { appType: app, enabled: true });
      notifyLeftUndone(warnings);
    } catch (error) {
      setTakeoverError(error as CommandError);
      return;
    } finally {
      void refreshAll(undefined, ["get_proxy_takeover_status", "get_proxy_status"]);
    }
    doSwitch(provider, t(wasRunning ? "feedback.switchedTakenOver" : "feedback.switchedTakenOverStarted", { app: APP_NAMES[app], name: provider.name }));
  }

  function doSwitch(provider: Provider, outcome?: string) {
    setAsking(null);
    const name = provider.name;
    setSwitchedName((known) => ({ ...known, [provider.id]: name }));
    switchTo.mutate(
      { app, id: provider.id },
      {
        // The list is read again, so that a provider that is gone leaves its card.
        onError: () => void refreshAll(undefined, [...refresh]),
        onSuccess: (result) => {
          const said = result?.warnings ?? [];
          setWarnings(said);
          const proxied = isTakenOver(takenOver.data, app);
          const queued = queue.data?.some((entry) => entry.providerId === provider.id);
          if (outcome) notify(outcome);
          else if (takeoverWarning(said).format) notify(t("feedback.switchedUnreached", { app: APP_NAMES[app], name }), "warn");
          else if (queueDecides) notify(t(queued ? "feedback.switchedQueued" : "feedback.switchedNotQueued", { app: APP_NAMES[app], name }), "warn");
          else notify(t(proxied ? "feedback.switchedProxy" : "feedback.switched", { app: APP_NAMES[app], name }));
        },
      },
    );
  }

  return (
    <Section
      title={t("providers.listOf", { app: APP_NAMES[app] })}
      actions={
        <>
          <CheckAll app={app} />
          {importsFrom ? (
            <button
              type="button"
              onClick={() => importFromOther.mutate({}, { onSuccess: (count) => notify(count ? t("tool.imported", { count }) : t("feedback.nothingToImport", { app: APP_NAMES[importsFrom] })) })}
              disabled={importFromOther.isPending}
            >
              {t("providers.importFromClaude")}
            </button>
          ) : (
            <button
              type="button"
              onClick={() => importLive.mutate({ app }, { onSuccess: (added) => notify(added ? t("feedback.imported", { app: APP_NAMES[app] }) : t("feedback.nothingToImport", { app: APP_NAMES[app] })) })}
              disabled={importLive.isPending}
            >
              {t("providers.import")}
            </button>
          )}
          <button type="button" className="primary" onClick={() => setEditing("new")}>
            {t("providers.add")}
          </button>
        </>
      }
    >
      <ErrorNote error={providers.error} />
      {queueDecides ? (
        <p className="note warn" role="note">
          {t("providers.queueDecides", { app: APP_NAMES[app] })}
        </p>
      ) : null}
      <div ref={failureNote} tabIndex={-1}>
        <ErrorNote error={failure} title={switchTo.error ? t("feedback.switchFailed") : undefined} />
      </div>
      {otherWarnings.length ? (
        <div className="note warn" role="status">
          <strong>{t("providers.switchWarnings")}</strong>
          <ul>
            {otherWarnings.map((warning, index) => (
              <li key={index}>
                {toldWords(warning)}
                {warning.detail ? <OriginalText text={warning.detail} /> : null}
              </li>
            ))}
          </ul>
          <button type="button" className="ghost small" onClick={() => setWarnings([])}>
            {t("common.dismiss")}
          </button>
        </div>
      ) : null}
      {hintFormat ? <FormatHint app={app} format={hintFormat} /> : null}
      {providers.isPending ? <Loading /> : null}
      {providers.isSuccess && !list.length ? <Empty title={t("providers.empty")} hint={t("providers.emptyHint")} /> : null}
      {list.length ? (
        <ul className="cards" aria-label={t("providers.listOf", { app: APP_NAMES[app] })}>
          {list.map((provider, index) => {
            const isCurrent = provider.id === currentId.data;
            const name = provider.name;
            const shown = fields.data?.[index] ?? null;
            const url = shown?.url ?? "";
            const unavailable = isCurrent || switchTo.isPending;
            return (
              <CardItem key={provider.id} className={isCurrent ? "card current" : "card"} aria-current={isCurrent ? "true" : undefined}>
                <div className="card-main">
                  <div className="card-title">
                    <span className="provider-name">{name}</span>
                    {isCurrent ? <span className="badge good">{t("providers.current")}</span> : null}
                    {provider.category === "official" ? <span className="badge">{t("providers.official")}</span> : null}
                    {needsProxy(app, declared(provider)) ? <span className="badge warn">{t("checks.viaProxy")}</span> : null}
                    {formatRoute(app, declared(provider)) === "none" ? <span className="badge bad">{t("checks.unreachable")}</span> : null}
                  </div>
                  <div className="card-sub">
                    {url ? (
                      <span className="mono url" title={url}>
                        {url}
                      </span>
                    ) : (
                      <span className="url">{provider.category === "official" ? t("checks.officialAddress", { app: APP_NAMES[app] }) : t("providers.noUrl")}</span>
                    )}
                    {shown?.key || provider.category !== "official" ? <MaskedText value={shown?.key ?? ""} owner={name} /> : null}
                  </div>
                  {overrides.data?.[provider.id]?.map((conflict) => (
                    <p key={`${conflict.sourcePath}:${conflict.varName}`} className="note warn card-note" role="note">
                      {t("providers.shellOverrides", { app: APP_NAMES[app], variable: conflict.varName, file: conflict.sourcePath })}
                    </p>
                  ))}
                  <div className="card-sub card-status">
                    <UsageBadge app={app} provider={provider} />
                    {provider.meta?.limitDailyUsd || provider.meta?.limitMonthlyUsd ? <LimitBadge app={app} providerId={provider.id} /> : null}
                    {provider.category !== "official" ? <ProviderCheck app={app} providerId={provider.id} name={provider.name} /> : null}
                  </div>
                </div>
                <div className="card-actions">
                  <button type="button" className="ghost small" aria-label={t("providers.moveUp", { name })} disabled={index === 0 || reorder.isPending} onClick={() => move(index, -1)}>
                    ↑
                  </button>
                  <button type="button" className="ghost small" aria-label={t("providers.moveDown", { name })} disabled={index === list.length - 1 || reorder.isPending} onClick={() => move(index, 1)}>
                    ↓
                  </button>
                  <button type="button" className="small" data-main={isCurrent || undefined} aria-label={t("a11y.editOf", { name })} onClick={() => setEditing(provider)}>
                    {t("common.edit")}
                  </button>
                  <Confirm
                    trigger={
                      <button type="button" className="small" disabled={isCurrent} aria-label={t("a11y.deleteOf", { name })}>
                        {t("common.delete")}
                      </button>
                    }
                    title={t("providers.deleteTitle", { name })}
                    text={
                      !queue.data?.some((entry) => entry.providerId === provider.id)
                        ? t("providers.deleteText")
                        : failover.data && queue.data.length === 1
                          ? t("providers.deleteTextLastQueued", { app: APP_NAMES[app] })
                          : t("providers.deleteTextQueued", { app: APP_NAMES[app] })
                    }
                    action={t("common.delete")}
                    onConfirm={() => remove.mutate({ app, id: provider.id }, { onSuccess: () => notify(t("feedback.deleted", { name })) })}
                  />
                  {/* Unavailable but still in the focus order, so that the focus does not jump away after a switch.
                      Tab enters a card here (or on Edit, for the current one); the arrow keys reach the rest. */}
                  <button
                    type="button"
                    className="primary small"
                    data-main={!isCurrent || undefined}
                    aria-disabled={unavailable}
                    aria-label={t("providers.switchTo", { name })}
                    onClick={() => {
                      if (!unavailable) void askToSwitch(provider);
                    }}
                  >
                    {t("providers.switch")}
                  </button>
                </div>
              </CardItem>
            );
          })}
        </ul>
      ) : null}
      <Ask
        open={asking !== null}
        onOpenChange={(open) => !open && setAsking(null)}
        title={t("checks.dropTitle", { name: asking ? asking.provider.name : "" })}
        text={t("checks.dropText", { app: APP_NAMES[app] })}
        action={t("checks.dropAction")}
        onConfirm={() => asking && doSwitch(asking.provider)}
      >
        <ul className="dropped">
          {asking?.dropped.map((key) => (
            <li key={key} className="mono">
              {key}
            </li>
          ))}
        </ul>
        <p className="hint">{t("checks.dropHint")}</p>
      </Ask>
      <Ask
        open={askingTakeover !== null}
        onOpenChange={(open) => !open && setAskingTakeover(null)}
        title={t("checks.takeoverTitle", { app: APP_NAMES[app], name: askingTakeover?.name ?? "" })}
        text={t("checks.takeoverText", { app: APP_NAMES[app], name: askingTakeover?.name ?? "" })}
        action={t("checks.takeoverAction", { app: APP_NAMES[app] })}
        safe
        onConfirm={() => askingTakeover && void takeOverAndSwitch(askingTakeover)}
        other={{
          label: t("checks.switchAnyway"),
          onChoose: () => {
            const provider = askingTakeover;
            setAskingTakeover(null);
            if (provider) void askToSwitch(provider, true);
          },
        }}
      />
      <EditorModal editing={editing} onClose={() => setEditing(null)} addTitle={t("providers.addTo", { app: APP_NAMES[app] })} editTitle={editing && editing !== "new" ? t("providers.editNamed", { name: editing.name }) : t("providers.edit")} form={(existing) => <ProviderForm app={app} existing={existing} onDone={() => setEditing(null)} />} />
    </Section>
  );
}

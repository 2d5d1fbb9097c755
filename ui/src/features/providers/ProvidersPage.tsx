// Each visible tool's providers: which is current, switching, order, import, delete, and the tool's own
// settings that the core has commands for.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { AppTabs, Confirm, Empty, ErrorNote, Loading, MaskedText, Modal, Page, Section } from "../../components/ui";
import { APP_NAMES, type AppId } from "../../core/apps";
import type { Provider } from "../../core/ipc";
import { useAction, useCommand } from "../../core/query";
import { CheckAll, ProviderCheck } from "../quota/StreamCheck";
import { UsageBadge } from "../quota/UsageBadge";
import { ProviderForm } from "./ProviderForm";
import { providerUrl, readSimple } from "./settingsShape";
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
  return (
    <Page
      title={t("nav.providers")}
      actions={
        <AppTabs apps={VIEWS} value={view} onChange={setView} names={{ list: t("providers.views.list"), universal: t("providers.views.universal"), tool: t("providers.views.tool") }} label={t("providers.view")} className="segmented" />
      }
    >
      {view !== "universal" ? <AppTabs apps={apps} value={current} onChange={setApp} names={APP_NAMES} label={t("common.tool")} /> : null}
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
  const refresh = ["get_providers", "get_current_provider"] as const;
  const switchTo = useAction("switch_provider", [...refresh, "get_proxy_status"]);
  const remove = useAction("delete_provider", [...refresh]);
  const reorder = useAction("update_providers_sort_order", [...refresh]);
  const importLive = useAction("import_default_config", [...refresh]);
  const [editing, setEditing] = useState<Provider | "new" | null>(null);
  const [warnings, setWarnings] = useState<string[]>([]);
  const list = sortProviders(providers.data);

  function move(index: number, by: number) {
    const order = [...list];
    const [item] = order.splice(index, 1);
    order.splice(index + by, 0, item);
    reorder.mutate({ app, updates: order.map((provider, sortIndex) => ({ id: provider.id, sortIndex })) });
  }

  return (
    <Section
      title={t("providers.listOf", { app: APP_NAMES[app] })}
      actions={
        <>
          <CheckAll app={app} />
          <button type="button" onClick={() => importLive.mutate({ app })} disabled={importLive.isPending}>
            {t("providers.import")}
          </button>
          <button type="button" className="primary" onClick={() => setEditing("new")}>
            {t("providers.add")}
          </button>
        </>
      }
    >
      <ErrorNote error={providers.error} />
      <ErrorNote error={switchTo.error ?? remove.error ?? reorder.error ?? importLive.error} />
      {warnings.length ? (
        <div className="note warn" role="status">
          <strong>{t("providers.switchWarnings")}</strong>
          <ul>
            {warnings.map((warning) => (
              <li key={warning}>{warning}</li>
            ))}
          </ul>
          <button type="button" className="ghost small" onClick={() => setWarnings([])}>
            {t("common.dismiss")}
          </button>
        </div>
      ) : null}
      {providers.isPending ? <Loading /> : null}
      {providers.isSuccess && !list.length ? <Empty title={t("providers.empty")} hint={t("providers.emptyHint")} /> : null}
      {list.length ? (
        <ul className="cards" aria-label={t("providers.listOf", { app: APP_NAMES[app] })}>
          {list.map((provider, index) => {
            const isCurrent = provider.id === currentId.data;
            return (
              <li key={provider.id} className={isCurrent ? "card current" : "card"} aria-current={isCurrent ? "true" : undefined}>
                <div className="card-main">
                  <div className="card-title">
                    <span className="provider-name">{provider.name}</span>
                    {isCurrent ? <span className="badge good">{t("providers.current")}</span> : null}
                    {provider.category === "official" ? <span className="badge">{t("providers.official")}</span> : null}
                  </div>
                  <div className="card-sub">
                    <span className="mono">{providerUrl(app, provider.settingsConfig) || t("providers.noUrl")}</span>
                    <MaskedText value={readSimple(app, provider.settingsConfig).key} />
                  </div>
                  <div className="card-sub card-status">
                    <UsageBadge app={app} provider={provider} />
                    {provider.category !== "official" ? <ProviderCheck app={app} providerId={provider.id} name={provider.name} /> : null}
                  </div>
                </div>
                <div className="card-actions">
                  <button type="button" className="ghost small" aria-label={t("providers.moveUp", { name: provider.name })} disabled={index === 0 || reorder.isPending} onClick={() => move(index, -1)}>
                    ↑
                  </button>
                  <button type="button" className="ghost small" aria-label={t("providers.moveDown", { name: provider.name })} disabled={index === list.length - 1 || reorder.isPending} onClick={() => move(index, 1)}>
                    ↓
                  </button>
                  <button type="button" className="small" onClick={() => setEditing(provider)}>
                    {t("common.edit")}
                  </button>
                  <Confirm
                    trigger={
                      <button type="button" className="small" disabled={isCurrent}>
                        {t("common.delete")}
                      </button>
                    }
                    title={t("providers.deleteTitle", { name: provider.name })}
                    text={t("providers.deleteText")}
                    action={t("common.delete")}
                    onConfirm={() => remove.mutate({ app, id: provider.id })}
                  />
                  <button
                    type="button"
                    className="primary small"
                    disabled={isCurrent || switchTo.isPending}
                    aria-label={t("providers.switchTo", { name: provider.name })}
                    onClick={() => switchTo.mutate({ app, id: provider.id }, { onSuccess: (result) => setWarnings(result?.warnings ?? []) })}
                  >
                    {t("providers.switch")}
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      ) : null}
      <Modal open={editing !== null} onOpenChange={(open) => !open && setEditing(null)} title={editing === "new" ? t("providers.addTo", { app: APP_NAMES[app] }) : t("providers.edit")} wide>
        {editing !== null ? <ProviderForm app={app} existing={editing === "new" ? undefined : editing} onDone={() => setEditing(null)} /> : null}
      </Modal>
    </Section>
  );
}

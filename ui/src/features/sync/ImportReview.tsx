// What the last import or download held back because it is not known to be harmless (it may run code on
// this machine or send a key to a new address): listed here until the user takes each item in or leaves it out.
import { useQueries, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { notify } from "../../components/notice";
import { ErrorNote, Section } from "../../components/ui";
import { APP_NAMES, type AppId } from "../../core/apps";
import { call, type ImportReview as Held } from "../../core/ipc";
import { useAction, useCommand } from "../../core/query";

/** A value as a line, with the user and password of an address hidden. */
function shown(value: unknown): string {
  const text = typeof value === "string" ? value : JSON.stringify(value);
  return text.replace(/\/\/[^/@\s]*@/g, "//•••@");
}

type Item =
  | { list: "mcpServers"; value: Held["mcpServers"][number] }
  | { list: "variables"; value: Held["variables"][number] }
  | { list: "providers"; value: Held["providers"][number] }
  | { list: "prompts"; value: NonNullable<Held["prompts"]>[number] };

/** The providers' names of the tools a review names, by tool and id. */
function useProviderNames(apps: string[]): (app: string, id: string) => string {
  const found = useQueries({ queries: apps.map((app) => ({ queryKey: ["get_providers", { app }], queryFn: () => call("get_providers", { app: app as AppId }) })) });
  return (app, id) => found[apps.indexOf(app)]?.data?.[id]?.name ?? id;
}

export function ImportReview() {
  const { t } = useTranslation();
  const client = useQueryClient();
  const review = useCommand("get_import_review");
  const settle = useAction("settle_import_review", ["get_import_review"]);
  // The items ticked to be taken in; what is not ticked is left out.
  const [ticked, setTicked] = useState<Set<unknown>>(new Set());
  const held = review.data;
  const apps = [...new Set([...(held?.variables ?? []).flatMap((item) => (item.app ? [item.app] : [])), ...(held?.providers ?? []).map((item) => item.app)])];
  const providerName = useProviderNames(apps);
  const prompts = held?.prompts ?? [];
  if (!held || (held.mcpServers.length === 0 && held.variables.length === 0 && held.providers.length === 0 && prompts.length === 0)) {
    return review.error ? <ErrorNote error={review.error} retry={() => void review.refetch()} /> : null;
  }
  const items: Item[] = [
    ...held.mcpServers.map((value) => ({ list: "mcpServers" as const, value })),
    ...held.variables.map((value) => ({ list: "variables" as const, value })),
    ...held.providers.map((value) => ({ list: "providers" as const, value })),
    ...prompts.map((value) => ({ list: "prompts" as const, value })),
  ];
  const chosen = items.filter((item) => ticked.has(item.value));
  const toolName = (app: string) => APP_NAMES[app as AppId] ?? app;
  const heldName = (entry: Held["variables"][number]) =>
    entry.kind === "setting key"
      ? t("sync.review.settingKey")
      : entry.kind === "universal provider"
        ? t("sync.review.universal", { name: entry.name })
        : entry.provider && entry.app
          ? providerName(entry.app, entry.provider)
          : t("sync.review.snippet");
  const done = (said: string) => {
    setTicked(new Set());
    notify(said);
    void client.invalidateQueries();
  };
  const takeAll = () => settle.mutate({ accept: true }, { onSuccess: () => done(t("sync.review.takenAll")) });
  const leaveAll = () => settle.mutate({ accept: false }, { onSuccess: () => done(t("sync.review.leftAll")) });
  const takeChosen = () =>
    settle.mutate(
      {
        accept: false,
        take: {
          mcpServers: chosen.flatMap((item) => (item.list === "mcpServers" ? [item.value.id] : [])),
          variables: chosen.flatMap((item) => (item.list === "variables" ? [item.value] : [])),
          providers: chosen.flatMap((item) => (item.list === "providers" ? [item.value] : [])),
          prompts: chosen.flatMap((item) => (item.list === "prompts" ? [item.value] : [])),
        },
      },
      { onSuccess: () => done(t("sync.review.takenChosen", { taken: chosen.length, left: items.length - chosen.length })) },
    );
  const tick = (item: Item) => (
    <input
      type="checkbox"
      aria-label={item.list === "providers" ? t("sync.review.takeInAddress", { address: item.value.address, name: item.value.name, tool: toolName(item.value.app) }) : t("sync.review.takeIn", { what: item.list === "mcpServers" ? item.value.id : item.value.name })}
      checked={ticked.has(item.value)}
      onChange={(event) =>
        setTicked((now) => {
          const next = new Set(now);
          if (event.target.checked) next.add(item.value);
          else next.delete(item.value);
          return next;
        })
      }
    />
  );
  const of = (list: Item["list"]) => items.filter((item) => item.list === list);
  return (
    <Section title={t("sync.review.title")}>
      <div className="note warn import-review">
        <p>{t("sync.review.about")}</p>
        {held.mcpServers.length ? (
          <>
            <p>{t("sync.review.servers")}</p>
            <ul>
              {of("mcpServers").map((item) =>
                item.list === "mcpServers" ? (
                  <li key={item.value.id}>
                    <label>
                      {tick(item)} <strong>{item.value.id}</strong> ({item.value.apps.map(toolName).join(", ")}; {t(item.value.server === undefined ? "sync.review.serverOff" : "sync.review.serverKept")}):{" "}
                    </label>
                    {item.value.runsCode.map((mark, index) => (
                      <span key={index} className="mono wrap">
                        {mark.kind === "command" ? mark.value : `${mark.name}=${shown(mark.value)}`}{" "}
                      </span>
                    ))}
                  </li>
                ) : null,
              )}
            </ul>
          </>
        ) : null}
        {held.variables.length ? (
          <>
            <p>{t("sync.review.variables")}</p>
            <ul>
              {of("variables").map((item, index) =>
                item.list === "variables" ? (
                  <li key={index}>
                    <label>
                      {tick(item)} <strong>{heldName(item.value)}</strong> ({item.value.app ? `${toolName(item.value.app)}, ` : ""}{t(`sync.review.reach.${item.value.reach}`, { defaultValue: item.value.reach })}):{" "}
                    </label>
                    <span className="mono wrap">{item.value.name ? `${item.value.name}=${shown(item.value.value)}` : shown(item.value.value)}</span>
                  </li>
                ) : null,
              )}
            </ul>
          </>
        ) : null}
        {held.providers.length ? (
          <>
            <p>{t("sync.review.providers")}</p>
            <ul>
              {of("providers").map((item) =>
                item.list === "providers" ? (
                  <li key={`${item.value.app}/${item.value.id}`}>
                    <label>
                      {tick(item)} <strong>{item.value.name}</strong> ({toolName(item.value.app)}):{" "}
                    </label>
                    <span className="mono wrap">{item.value.previousAddress}</span> → <span className="mono wrap">{item.value.address}</span>
                    {item.value.builtIn ? <> ({t("sync.review.builtIn")})</> : null}
                    {item.value.ownKey ? <> ({t("sync.review.ownKey", { key: item.value.ownKey })})</> : null}
                    {item.value.sameNameAs ? <> ({t("sync.review.sameName", { name: item.value.sameNameAs })})</> : null}
                  </li>
                ) : null,
              )}
            </ul>
          </>
        ) : null}
        {prompts.length ? (
          <>
            <p>{t("sync.review.prompts")}</p>
            <ul>
              {of("prompts").map((item) =>
                item.list === "prompts" ? (
                  <li key={`${item.value.app}/${item.value.id}`}>
                    <label>
                      {tick(item)} <strong>{item.value.name}</strong> ({toolName(item.value.app)}):{" "}
                    </label>
                    <span className="mono wrap">{item.value.firstLines}</span>
                  </li>
                ) : null,
              )}
            </ul>
          </>
        ) : null}
        <p className="hint">{t("sync.review.leaveOutSays")}</p>
      </div>
      <div className="row">
        <button type="button" onClick={takeChosen} disabled={settle.isPending || !chosen.length}>
          {t("sync.review.acceptChosen", { count: chosen.length })}
        </button>
        <button type="button" onClick={takeAll} disabled={settle.isPending}>
          {t("sync.review.accept")}
        </button>
        <button type="button" onClick={leaveAll} disabled={settle.isPending}>
          {t("sync.review.leaveOut")}
        </button>
      </div>
      <ErrorNote error={settle.error} />
    </Section>
  );
}

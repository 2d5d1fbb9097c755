// What the last import or download held back because it is not known to be harmless (it may run code on
// this machine or send a key to a new address): listed here until the user takes it in or leaves it out.
import { useQueryClient } from "@tanstack/react-query";
import { useTranslation } from "react-i18next";
import { ErrorNote, Section } from "../../components/ui";
import { useAction, useCommand } from "../../core/query";

/** A value as a line, with the user and password of an address hidden. */
function shown(value: unknown): string {
  const text = typeof value === "string" ? value : JSON.stringify(value);
  return text.replace(/\/\/[^/@\s]*@/g, "//•••@");
}

export function ImportReview() {
  const { t } = useTranslation();
  const client = useQueryClient();
  const review = useCommand("get_import_review");
  const settle = useAction("settle_import_review", ["get_import_review"]);
  const held = review.data;
  if (!held || (held.mcpServers.length === 0 && held.variables.length === 0 && held.providers.length === 0)) {
    return review.error ? <ErrorNote error={review.error} retry={() => void review.refetch()} /> : null;
  }
  const decide = (accept: boolean) => settle.mutate({ accept }, { onSuccess: () => void client.invalidateQueries() });
  return (
    <Section title={t("sync.review.title")}>
      <div className="note warn import-review">
        <p>{t("sync.review.about")}</p>
        {held.mcpServers.length ? (
          <>
            <p>{t("sync.review.servers")}</p>
            <ul>
              {held.mcpServers.map((server) => (
                <li key={server.id}>
                  <strong>{server.id}</strong> ({server.apps.join(", ")}):{" "}
                  {server.runsCode.map((mark, index) => (
                    <span key={index} className="mono wrap">
                      {mark.kind === "command" ? mark.value : `${mark.name}=${shown(mark.value)}`}{" "}
                    </span>
                  ))}
                </li>
              ))}
            </ul>
          </>
        ) : null}
        {held.variables.length ? (
          <>
            <p>{t("sync.review.variables")}</p>
            <ul>
              {held.variables.map((item, index) => (
                <li key={index}>
                  <strong>{item.provider ?? t("sync.review.snippet")}</strong> ({item.app}, {t(`sync.review.reach.${item.reach}`, { defaultValue: item.reach })}):{" "}
                  <span className="mono wrap">{item.name ? `${item.name}=${shown(item.value)}` : shown(item.value)}</span>
                </li>
              ))}
            </ul>
          </>
        ) : null}
        {held.providers.length ? (
          <>
            <p>{t("sync.review.providers")}</p>
            <ul>
              {held.providers.map((provider) => (
                <li key={`${provider.app}/${provider.id}`}>
                  <strong>{provider.name}</strong> ({provider.app}): <span className="mono wrap">{provider.previousAddress}</span> →{" "}
                  <span className="mono wrap">{provider.address}</span>
                </li>
              ))}
            </ul>
          </>
        ) : null}
      </div>
      <div className="row">
        <button type="button" onClick={() => decide(true)} disabled={settle.isPending}>
          {t("sync.review.accept")}
        </button>
        <button type="button" onClick={() => decide(false)} disabled={settle.isPending}>
          {t("sync.review.leaveOut")}
        </button>
      </div>
      <ErrorNote error={settle.error} />
    </Section>
  );
}

// A provider's extra endpoints, with a speed test of each.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { CoreText, Empty, ErrorNote } from "../../components/ui";
import type { AppId } from "../../core/apps";
import { useAction, useCommand } from "../../core/query";

export function Endpoints({ app, providerId }: { app: AppId; providerId: string }) {
  const { t } = useTranslation();
  const endpoints = useCommand("get_custom_endpoints", { app, providerId });
  const add = useAction("add_custom_endpoint", ["get_custom_endpoints"]);
  const remove = useAction("remove_custom_endpoint", ["get_custom_endpoints"]);
  const test = useAction("test_api_endpoints");
  const [url, setUrl] = useState("");
  const list = endpoints.data ?? [];
  const latency = new Map((test.data ?? []).map((result) => [result.url, result]));
  return (
    <fieldset className="endpoints">
      <legend>{t("providers.endpoints")}</legend>
      <ErrorNote error={endpoints.error} />
      {endpoints.isSuccess && !list.length ? <Empty title={t("providers.noEndpoints")} hint={t("providers.noEndpointsHint")} /> : null}
      {list.length ? (
        <ul className="plain-list">
          {list.map((endpoint) => {
            const result = latency.get(endpoint.url);
            return (
              <li key={endpoint.url} className="list-row">
                <code className="grow">{endpoint.url}</code>
                {result ? <span className={result.error ? "badge bad" : "badge good"}>{result.error ? <CoreText text={result.error} fallback={t("providers.endpointFailed")} /> : `${result.latency} ms`}</span> : null}
                <button type="button" className="ghost small" onClick={() => remove.mutate({ app, providerId, url: endpoint.url })}>
                  {t("common.remove")}
                </button>
              </li>
            );
          })}
        </ul>
      ) : null}
      <div className="row">
        <input aria-label={t("providers.endpointUrl")} placeholder="https://" value={url} onChange={(e) => setUrl(e.target.value)} />
        <button type="button" disabled={!url.trim()} onClick={() => add.mutate({ app, providerId, url: url.trim() }, { onSuccess: () => setUrl("") })}>
          {t("common.add")}
        </button>
        <button type="button" disabled={!list.length || test.isPending} onClick={() => test.mutate({ urls: list.map((e) => e.url) })}>
          {test.isPending ? t("providers.testing") : t("providers.speedTest")}
        </button>
      </div>
      <ErrorNote error={add.error ?? remove.error ?? test.error} />
    </fieldset>
  );
}

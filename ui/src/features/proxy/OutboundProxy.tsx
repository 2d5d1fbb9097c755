// The proxy that Quilvane's own outbound requests go through.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { notify } from "../../components/notice";
import { CoreText, ErrorNote, Field, Section } from "../../components/ui";
import { useAction, useCommand } from "../../core/query";

/** The address with any password replaced, for showing. */
export function withoutPassword(url: string): string {
  return url.replace(/^([a-z0-9+.-]+:\/\/[^:/@]+:)[^@/]*@/i, "$1••••@");
}

export function OutboundProxy() {
  const { t } = useTranslation();
  const stored = useCommand("get_global_proxy_url");
  const upstream = useCommand("get_upstream_proxy_status");
  const save = useAction("set_global_proxy_url", ["get_global_proxy_url", "get_upstream_proxy_status"]);
  const test = useAction("test_proxy_url");
  const scan = useAction("scan_local_proxies");
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (stored.isSuccess && url === null) setUrl(stored.data ?? "");
  }, [stored.isSuccess, stored.data, url]);
  return (
    <Section title={t("proxy.outbound")}>
      <p className="hint">
        {upstream.data?.enabled ? t("proxy.outboundInUse", { url: withoutPassword(upstream.data.proxyUrl ?? "") }) : t("proxy.outboundNone")}
      </p>
      <ErrorNote error={stored.error ?? upstream.error} />
      <form
        className="row"
        onSubmit={(event) => {
          event.preventDefault();
          save.mutate({ url: (url ?? "").trim() }, { onSuccess: () => notify(t("common.saved")) });
        }}
      >
        <Field label={t("proxy.outboundUrl")} hint={t("proxy.outboundHint")}>
          {(id) => <input id={id} className="grow" value={url ?? ""} placeholder="http://127.0.0.1:7890" onChange={(e) => setUrl(e.target.value)} />}
        </Field>
        <button type="button" disabled={!url?.trim() || test.isPending} onClick={() => test.mutate({ url: (url ?? "").trim() })}>
          {test.isPending ? t("providers.testing") : t("proxy.test")}
        </button>
        <button type="button" disabled={scan.isPending} onClick={() => scan.mutate({})}>
          {scan.isPending ? t("proxy.scanning") : t("proxy.scan")}
        </button>
        <button type="submit" className="primary" disabled={save.isPending}>
          {t("common.save")}
        </button>
      </form>
      <ErrorNote error={save.error ?? test.error ?? scan.error} />
      {test.data ? (
        <p role="status" className={test.data.success ? "note good" : "note error"}>
          {test.data.success ? t("proxy.testOk", { ms: test.data.latencyMs }) : <CoreText text={test.data.error ?? ""} fallback={t("proxy.testFailed")} />}
        </p>
      ) : null}
      {scan.data ? (
        scan.data.length ? (
          <ul className="plain-list" aria-label={t("proxy.found")}>
            {scan.data.map((found) => (
              <li key={found.url} className="list-row">
                <code className="grow">{found.url}</code>
                <span className="badge">{found.proxyType}</span>
                <button type="button" className="ghost small" onClick={() => setUrl(found.url)}>
                  {t("proxy.use")}
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <p role="status" className="hint">{t("proxy.noneFound")}</p>
        )
      ) : null}
    </Section>
  );
}

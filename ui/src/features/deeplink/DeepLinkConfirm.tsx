// The confirmation of a deep link: everything the link carries, its encoded parts decoded, and what the core
// leaves out of it or would run, before anything is imported. Each link gets its own confirmation, in the
// order they came, and Import imports the link it shows. Links that arrived before the page listened are sent
// once it says so.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ErrorNote, Modal, OriginalText } from "../../components/ui";
import { inLanguage, readsIn } from "../../core/errors";
import { call, listen, type CommandError, type DeepLinkRequest, type DeepLinkReview, type Obj } from "../../core/ipc";
import { queryClient, refreshAll } from "../../core/query";

const ENCODED = ["config", "usageScript", "content"] as const;

/** A link's Base64 value as text: standard or URL-safe, padded or not, "+" read back from spaces. */
export function decodeLinkBase64(value: string): string | null {
  try {
    let text = value.trim().replace(/ /g, "+").replace(/-/g, "+").replace(/_/g, "/");
    while (text.length % 4) text += "=";
    const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

function pretty(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

/** One link waiting for its answer. */
interface Pending {
  seq: number;
  request: DeepLinkRequest;
}

export function DeepLinkConfirm() {
  const { t, i18n } = useTranslation();
  const [links, setLinks] = useState<Pending[]>([]);
  const [failure, setFailure] = useState<{ url: string; error: string } | null>(null);
  const [review, setReview] = useState<{ seq: number; review: DeepLinkReview | null } | null>(null);
  const [result, setResult] = useState<Obj | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [busy, setBusy] = useState(false);
  const next = useRef(0);

  useEffect(() => {
    const stops = [
      listen("deeplink-import", (payload) => setLinks((held) => [...held, { seq: next.current++, request: payload }])),
      listen("deeplink-error", setFailure),
    ];
    void call("deeplink_listening", {}).catch(() => undefined);
    return () => stops.forEach((stop) => stop());
  }, []);

  const shown = links.length ? links[0] : null;
  useEffect(() => {
    if (!shown) return;
    let live = true;
    call("review_deeplink", { request: shown.request })
      .then((found) => live && setReview({ seq: shown.seq, review: found }))
      .catch(() => live && setReview({ seq: shown.seq, review: null }));
    return () => {
      live = false;
    };
  }, [shown]);
  const reviewed = review && shown && review.seq === shown.seq ? review : null;

  const close = () => {
    setLinks((held) => held.slice(1));
    setReview(null);
    setResult(null);
    setError(null);
  };
  const confirm = async (link: Pending) => {
    setBusy(true);
    try {
      setResult(await call("import_from_deeplink_unified", { request: link.request }));
      void refreshAll(queryClient, ["get_providers", "get_current_provider", "get_mcp_servers", "get_prompts"]);
    } catch (caught) {
      setError(caught as CommandError);
    } finally {
      setBusy(false);
    }
  };
  const request = shown?.request ?? null;
  // Why the link was refused, in the window's language; the core's own words folded where they are not.
  const language = i18n.language === "zh" ? "zh" : "en";
  const failureWords = failure ? inLanguage(failure.error, language) : null;

  return (
    <>
      <Modal open={failure !== null} onOpenChange={() => setFailure(null)} title={t("deeplink.invalid")} description={failureWords ? (readsIn(failureWords, language) ? failureWords : t("deeplink.invalidOther")) : undefined}>
        {failureWords && !readsIn(failureWords, language) ? <OriginalText text={failureWords} /> : null}
        <p className="mono wrap">{failure?.url}</p>
        <div className="dialog-actions">
          <button type="button" onClick={() => setFailure(null)}>
            {t("common.dismiss")}
          </button>
        </div>
      </Modal>
      <Modal open={shown !== null} onOpenChange={(open) => (open ? undefined : close())} title={t("deeplink.title", { resource: request?.resource ? t(`deeplink.resource.${request.resource}`, { defaultValue: request.resource }) : "" })} description={t("deeplink.hint")} wide>
        {shown && request ? (
          <div className="deeplink" key={shown.seq}>
            {reviewed?.review?.droppedEnv.length ? (
              <div className="note warn deeplink-dropped">
                <p>{t("deeplink.dropped")}</p>
                <p className="mono wrap">{reviewed.review.droppedEnv.join(", ")}</p>
              </div>
            ) : null}
            {reviewed?.review?.runsCode.length ? (
              <div className="note warn deeplink-runs">
                <p>{t("deeplink.runsCode")}</p>
                <ul>
                  {reviewed.review.runsCode.map((mark, index) => (
                    <li key={index}>
                      <strong>{mark.server}</strong> ({mark.kind === "command" ? t("deeplink.command") : mark.kind === "member" ? t("deeplink.member") : t("deeplink.variable")}):{" "}
                      <span className="mono wrap">{mark.kind === "command" ? mark.value : `${mark.name}=${mark.value}`}</span>
                    </li>
                  ))}
                </ul>
              </div>
            ) : null}
            {reviewed?.review?.switchesVendor?.length ? (
              <div className="note warn deeplink-vendor">
                <p>{t("deeplink.switchesVendor")}</p>
                <p className="mono wrap">{reviewed.review.switchesVendor.map((item) => `${item.name}=${item.value}`).join(", ")}</p>
              </div>
            ) : null}
            <table className="table">
              <tbody>
                {Object.entries(request).map(([key, value]) => (
                  <tr key={key}>
                    <th scope="row">{key}</th>
                    <td className="mono wrap">{String(value)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            {ENCODED.filter((key) => typeof request[key] === "string").map((key) => {
              const decoded = decodeLinkBase64(request[key] as string);
              return (
                <div key={key}>
                  <h3>{t("deeplink.decoded", { field: key })}</h3>
                  {decoded === null ? <p className="note warn">{t("deeplink.undecodable")}</p> : <pre className="code-block">{pretty(decoded)}</pre>}
                </div>
              );
            })}
            {links.length > 1 ? <p className="note">{t("deeplink.waiting", { count: links.length - 1 })}</p> : null}
            <ErrorNote error={error} />
            {result ? <p className="note ok">{t("deeplink.imported", { what: JSON.stringify(result) })}</p> : null}
            <div className="dialog-actions">
              <button type="button" onClick={close}>
                {result ? t("common.dismiss") : t("common.cancel")}
              </button>
              {result ? null : (
                <button type="button" className="primary" onClick={() => void confirm(shown)} disabled={busy || !reviewed}>
                  {t("deeplink.import")}
                </button>
              )}
            </div>
          </div>
        ) : null}
      </Modal>
    </>
  );
}

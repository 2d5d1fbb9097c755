// The confirmation of a deep link: everything the link carries, its encoded parts decoded, before anything is
// imported. Links that arrived before the page listened are sent once it says so.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { ErrorNote, Modal } from "../../components/ui";
import { call, listen, type CommandError, type DeepLinkRequest, type Obj } from "../../core/ipc";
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

export function DeepLinkConfirm() {
  const { t } = useTranslation();
  const [request, setRequest] = useState<DeepLinkRequest | null>(null);
  const [failure, setFailure] = useState<{ url: string; error: string } | null>(null);
  const [result, setResult] = useState<Obj | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    const stops = [
      listen("deeplink-import", (payload) => {
        setRequest(payload);
        setResult(null);
        setError(null);
      }),
      listen("deeplink-error", setFailure),
    ];
    void call("deeplink_listening", {}).catch(() => undefined);
    return () => stops.forEach((stop) => stop());
  }, []);

  const close = () => {
    setRequest(null);
    setResult(null);
    setError(null);
  };
  const confirm = async () => {
    if (!request) return;
    setBusy(true);
    try {
      setResult(await call("import_from_deeplink_unified", { request }));
      void refreshAll(queryClient, ["get_providers", "get_current_provider", "get_mcp_servers", "get_prompts"]);
    } catch (caught) {
      setError(caught as CommandError);
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      <Modal open={failure !== null} onOpenChange={() => setFailure(null)} title={t("deeplink.invalid")} description={failure?.error}>
        <p className="mono wrap">{failure?.url}</p>
        <div className="dialog-actions">
          <button type="button" onClick={() => setFailure(null)}>
            {t("common.dismiss")}
          </button>
        </div>
      </Modal>
      <Modal open={request !== null} onOpenChange={(open) => (open ? undefined : close())} title={t("deeplink.title", { resource: request?.resource ?? "" })} description={t("deeplink.hint")} wide>
        {request ? (
          <div className="deeplink">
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
            <ErrorNote error={error} />
            {result ? <p className="note ok">{t("deeplink.imported", { what: JSON.stringify(result) })}</p> : null}
            <div className="dialog-actions">
              <button type="button" onClick={close}>
                {result ? t("common.dismiss") : t("common.cancel")}
              </button>
              {result ? null : (
                <button type="button" className="primary" onClick={() => void confirm()} disabled={busy}>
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

// The confirmation of a deep link: everything the link carries, its encoded parts decoded, and what the core
// leaves out of it or would run, before anything is imported. Each link gets its own confirmation, in the
// order they came, and Import imports the link it shows. Links that arrived before the page listened are sent
// once it says so.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ErrorNote, MaskedText, Modal, OriginalText, Toggle } from "../../components/ui";
import { APP_NAMES, type AppId } from "../../core/apps";
import { call, listen, type CommandError, type DeepLinkRequest, type DeepLinkReview, type Obj } from "../../core/ipc";
import { queryClient, refreshAll } from "../../core/query";
import { isToldKind, toldWords, type Told } from "../../core/told";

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

const MASK = "••••••••";

/** What the core names as secrets of a link: members by name, and values that sit where no name says so (an
 * argument after `--api-key`, an address's password). Until it has answered, or when it cannot, every value
 * of a member is masked. */
interface Secrets {
  /** Whether a member's value is masked. */
  named: (key: string) => boolean;
  /** A text with each secret the core named in it masked: the secret values, and the values that a TOML or
   * JSON text inside it gives to a secret member. */
  hide: (text: string) => string;
}

function escaped(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function secretsOf(review: DeepLinkReview | null | undefined): Secrets {
  const names = review ? new Set(review.secretNames) : null;
  // The longest first, so that a secret that holds another is masked whole.
  const values = (review?.secretValues ?? []).filter((value) => value.length > 0).sort((a, b) => b.length - a.length);
  const members = review?.secretNames.length ? new RegExp(`((?:^|[\\s{,."'])(?:${review.secretNames.map(escaped).join("|")})["']?\\s*[=:]\\s*)("(?:\\\\.|[^"\\\\])*"|'[^']*'|[^\\s,}\\]]+)`, "g") : null;
  return {
    named: (key) => names === null || names.has(key),
    hide: (text) => {
      let hidden = text;
      for (const value of values) hidden = hidden.split(value).join(MASK);
      return members ? hidden.replace(members, (_, before: string) => `${before}"${MASK}"`) : hidden;
    },
  };
}

/** Decoded JSON, indented, with the values of secret members masked; another text with its secrets masked. */
function pretty(text: string, secret: Secrets): string {
  try {
    return JSON.stringify(JSON.parse(text), (key, value) => (key !== "" && secret.named(key) && typeof value === "string" && value ? MASK : typeof value === "string" ? secret.hide(value) : value), 2);
  } catch {
    return secret.hide(text);
  }
}

/** Resources whose `enabled` would replace what the person chose: the tool's current provider, the active prompt. */
const SWITCHES = new Set(["provider", "prompt"]);

function appName(app: unknown): string {
  return typeof app === "string" ? (APP_NAMES[app as AppId] ?? app) : "";
}

/** One link waiting for its answer. */
interface Pending {
  seq: number;
  request: DeepLinkRequest;
}

export function DeepLinkConfirm() {
  const { t } = useTranslation();
  const [links, setLinks] = useState<Pending[]>([]);
  const [failure, setFailure] = useState<{ url: string; error: string; told?: Told } | null>(null);
  const [review, setReview] = useState<{ seq: number; review: DeepLinkReview | null } | null>(null);
  const [result, setResult] = useState<Obj | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [busy, setBusy] = useState(false);
  const [makeCurrent, setMakeCurrent] = useState(false);
  const next = useRef(0);

  useEffect(() => {
    const stops = [
      listen("deeplink-import", (payload) => setLinks((held) => [...held, { seq: next.current++, request: payload }])),
      listen("deeplink-error", setFailure),
    ];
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
  const secret = secretsOf(reviewed?.review);

  const close = () => {
    setLinks((held) => held.slice(1));
    setReview(null);
    setResult(null);
    setError(null);
    setMakeCurrent(false);
  };
  const confirm = async (link: Pending) => {
    setBusy(true);
    try {
      // The link may ask for a switch; only the person's own answer makes one.
      const request = SWITCHES.has(link.request.resource) && link.request.enabled === true ? { ...link.request, enabled: makeCurrent } : link.request;
      setResult(await call("import_from_deeplink_unified", { request }));
      void refreshAll(queryClient, ["get_providers", "get_current_provider", "get_mcp_servers", "get_prompts"]);
    } catch (caught) {
      setError(caught as CommandError);
    } finally {
      setBusy(false);
    }
  };
  const request = shown?.request ?? null;
  const asksSwitch = request !== null && SWITCHES.has(request.resource) && request.enabled === true;
  const importedText = (done: Obj): string => {
    const name = typeof request?.name === "string" ? request.name : "";
    switch (done.type) {
      case "provider":
        return t(makeCurrent ? "deeplink.importedProviderCurrent" : "deeplink.importedProvider", { name, app: appName(request?.app) });
      case "prompt":
        return t(makeCurrent ? "deeplink.importedPromptActive" : "deeplink.importedPrompt", { name, app: appName(request?.app) });
      case "mcp": {
        const failed = Array.isArray(done.failed) ? done.failed.length : 0;
        return t("deeplink.importedServers", { count: Number(done.importedCount ?? 0) }) + (failed ? " " + t("deeplink.serversFailed", { count: failed }) : "");
      }
      case "skill":
        return t("deeplink.importedRepo", { repo: typeof request?.repo === "string" ? request.repo : "" });
      default:
        return t("deeplink.importedOther");
    }
  };
  // Why the link was refused: the kind the core told, in the window's words; the core's own text folded beneath.
  const told = failure?.told && isToldKind(failure.told.kind) && failure.told.kind !== "failed" && failure.told.kind !== "message" ? failure.told : null;

  return (
    <>
      <Modal open={failure !== null} onOpenChange={() => setFailure(null)} title={t("deeplink.invalid")} description={failure ? (told ? toldWords(told) : t("deeplink.invalidOther")) : undefined}>
        {failure?.error ? <OriginalText text={failure.error} /> : null}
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
            {reviewed?.review?.droppedMembers?.length ? (
              <div className="note warn deeplink-dropped">
                <p>{t("deeplink.droppedMembers")}</p>
                <p className="mono wrap">{reviewed.review.droppedMembers.join(", ")}</p>
              </div>
            ) : null}
            {reviewed?.review?.runsCode.length ? (
              <div className="note warn deeplink-runs">
                <p>{t("deeplink.runsCode")}</p>
                <ul>
                  {reviewed.review.runsCode.map((mark, index) => (
                    <li key={index}>
                      <strong>{mark.server}</strong> ({mark.kind === "command" ? t("deeplink.command") : mark.kind === "member" ? t("deeplink.member") : mark.kind === "environment" ? t("deeplink.environment") : t("deeplink.variable")}):{" "}
                      <span className="mono wrap">{mark.kind === "command" ? secret.hide(mark.value) : `${mark.name}=${secret.named(mark.name.split(".").pop() ?? mark.name) ? MASK : secret.hide(mark.value)}`}</span>
                    </li>
                  ))}
                </ul>
              </div>
            ) : null}
            {reviewed?.review?.switchesVendor?.length ? (
              <div className="note warn deeplink-vendor">
                <p>{t("deeplink.switchesVendor")}</p>
                <p className="mono wrap">{secret.hide(reviewed.review.switchesVendor.map((item) => `${item.name}=${item.value}`).join(", "))}</p>
              </div>
            ) : null}
            <table className="table">
              <tbody>
                {Object.entries(request).map(([key, value]) => (
                  <tr key={key}>
                    <th scope="row">{key}</th>
                    <td className="mono wrap">{(ENCODED as readonly string[]).includes(key) ? <span className="muted">{t("deeplink.encodedBelow")}</span> : secret.named(key) && typeof value === "string" && value ? <MaskedText value={value} owner={key} /> : secret.hide(String(value))}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            {ENCODED.filter((key) => typeof request[key] === "string").map((key) => {
              const decoded = decodeLinkBase64(request[key] as string);
              return (
                <div key={key}>
                  <h3 id={`deeplink-decoded-${shown.seq}-${key}`}>{t("deeplink.decoded", { field: key })}</h3>
                  {decoded === null ? (
                    <p className="note warn">{t("deeplink.undecodable")}</p>
                  ) : (
                    // A box that scrolls is reached by Tab, so that its arrows scroll it without a mouse.
                    <pre className="code-block" tabIndex={0} role="region" aria-labelledby={`deeplink-decoded-${shown.seq}-${key}`}>
                      {pretty(decoded, secret)}
                    </pre>
                  )}
                </div>
              );
            })}
            {links.length > 1 ? <p className="note">{t("deeplink.waiting", { count: links.length - 1 })}</p> : null}
            {asksSwitch ? (
              <div className="deeplink-switch">
                <Toggle
                  checked={makeCurrent}
                  disabled={busy || result !== null}
                  onChange={setMakeCurrent}
                  label={t(request.resource === "prompt" ? "deeplink.makeActive" : "deeplink.makeCurrent", { app: appName(request.app) })}
                />
              </div>
            ) : null}
            <ErrorNote error={error} />
            {result ? <p className="note ok">{importedText(result)}</p> : null}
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

// Backup and sync in Settings: the database's backups, export and import through the file dialogs, and a
// snapshot kept on a WebDAV server or in an S3 bucket, uploaded by hand or after each change.
import { useEffect, useState, type FormEvent } from "react";
import { useUnsaved } from "../../components/unsaved";
import { useTranslation } from "react-i18next";
import { notify } from "../../components/notice";
import { useQueryClient } from "@tanstack/react-query";
import { Ask, Confirm, CoreText, ErrorNote, Field, LeftUndone, Modal, SecretInput, Section, Toggle } from "../../components/ui";
import { call, callTold, listen, type CommandError, type S3SyncSettings, type SyncStatus, type SyncStatusEvent, type WebDavSyncSettings } from "../../core/ipc";
import { useAction, useCommand } from "../../core/query";
import { dateTime } from "../../core/dates";
import type { Told } from "../../core/told";
import { ImportReview } from "./ImportReview";

export function BackupSync() {
  return (
    <>
      <ImportReview />
      <Backups />
      <ExportImport />
      <SyncTarget kind="webdav" />
      <SyncTarget kind="s3" />
    </>
  );
}

function size(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
}

function when(text: string): string {
  const time = Date.parse(text);
  return Number.isNaN(time) ? text : dateTime(time);
}

function Backups() {
  const { t } = useTranslation();
  const list = useCommand("list_db_backups");
  const create = useAction("create_db_backup", ["list_db_backups"]);
  // What the restore went on without is told in a notice, as for any command.
  const restore = useAction("restore_db_backup", ["list_db_backups"]);
  const rename = useAction("rename_db_backup", ["list_db_backups"]);
  const remove = useAction("delete_db_backup", ["list_db_backups"]);
  const client = useQueryClient();
  const [renaming, setRenaming] = useState<string | null>(null);
  const [newName, setNewName] = useState("");
  const submitRename = (event: FormEvent) => {
    event.preventDefault();
    if (!renaming) return;
    rename.mutate({ oldFilename: renaming, newName }, { onSuccess: () => setRenaming(null) });
  };
  return (
    <Section
      title={t("sync.backups")}
      actions={
        <button type="button" onClick={() => create.mutate({}, { onSuccess: (name) => notify(t("sync.backedUp", { name })) })} disabled={create.isPending}>
          {create.isPending ? t("sync.creating") : t("sync.createBackup")}
        </button>
      }
    >
      <p className="hint">{t("sync.backupsAbout")}</p>
      <ErrorNote error={list.error ?? create.error ?? restore.error ?? remove.error} />
      {restore.isSuccess ? (
        <p role="status" className="hint">
          {restore.data.backupId ? t("sync.restored", { id: restore.data.backupId }) : t("sync.restoredNoSafety")}
        </p>
      ) : null}
      {list.data && list.data.length === 0 ? <p className="muted">{t("sync.noBackups")}</p> : null}
      {list.data && list.data.length > 0 ? (
        <table className="table" aria-label={t("sync.backups")}>
          <thead>
            <tr>
              <th>{t("sync.backupName")}</th>
              <th>{t("sync.backupTime")}</th>
              <th>{t("sync.backupSize")}</th>
              <th>
                <span className="sr-only">{t("common.actions")}</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {list.data.map((entry) => (
              <tr key={entry.filename}>
                <td className="mono">{entry.filename}</td>
                <td>{entry.createdAt ? when(entry.createdAt) : "—"}</td>
                <td>{size(entry.sizeBytes)}</td>
                <td className="actions sync-actions">
                  <Confirm
                    trigger={
                      <button type="button" className="small" disabled={restore.isPending}>
                        {t("sync.restore")}
                      </button>
                    }
                    title={t("sync.restoreTitle", { name: entry.filename })}
                    text={t("sync.restoreText")}
                    action={t("sync.restore")}
                    onConfirm={() => restore.mutate({ filename: entry.filename }, { onSuccess: () => void client.invalidateQueries() })}
                  />
                  <button
                    type="button"
                    className="small"
                    onClick={() => {
                      rename.reset();
                      setNewName(entry.filename.replace(/\.db$/, ""));
                      setRenaming(entry.filename);
                    }}
                  >
                    {t("sync.rename")}
                  </button>
                  <Confirm
                    title={t("sync.deleteTitle", { name: entry.filename })}
                    text={t("sync.deleteText")}
                    action={t("common.delete")}
                    onConfirm={() => remove.mutate({ filename: entry.filename })}
                  />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      <Modal guard open={renaming !== null} onOpenChange={(open) => !open && setRenaming(null)} title={t("sync.renameTitle", { name: renaming ?? "" })}>
        <form onSubmit={submitRename}>
          <Field label={t("sync.newName")}>{(id) => <input id={id} className="grow mono" value={newName} onChange={(e) => setNewName(e.target.value)} />}</Field>
          <ErrorNote error={rename.error} />
          <div className="dialog-actions">
            <button type="button" onClick={() => setRenaming(null)}>
              {t("common.cancel")}
            </button>
            <button type="submit" className="primary" disabled={rename.isPending}>
              {t("sync.rename")}
            </button>
          </div>
        </form>
      </Modal>
    </Section>
  );
}

/** What a step did, as its words and what it went on without. */
type Done = { text: string; warnings?: Told[] };

function DoneNote({ done }: { done: Done | null }) {
  return (
    <>
      {done ? (
        <p role="status" className="hint">
          {done.text}
        </p>
      ) : null}
      <LeftUndone warnings={done?.warnings} />
    </>
  );
}

function ExportImport() {
  const { t } = useTranslation();
  const client = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const [done, setDone] = useState<Done | null>(null);
  async function run(work: () => Promise<{ text: string; warnings?: Told[] } | null>) {
    setBusy(true);
    setError(null);
    setDone(null);
    try {
      setDone(await work());
    } catch (failure) {
      setError(failure as CommandError);
    } finally {
      setBusy(false);
    }
  }
  const exportFile = () =>
    run(async () => {
      const stamp = new Date().toISOString().slice(0, 10).replaceAll("-", "");
      const path = await call("save_file_dialog", { defaultName: `quilvane-export-${stamp}.sql`, title: t("sync.exportChooser") });
      if (path === null) return null;
      await call("export_config_to_file", { filePath: path });
      return { text: t("sync.exported", { path }) };
    });
  const importFile = () =>
    run(async () => {
      const path = await call("open_file_dialog", { title: t("sync.importChooser") });
      if (path === null) return null;
      const { value: result, warnings } = await callTold("import_config_from_file", { filePath: path });
      await client.invalidateQueries();
      return { text: result.backupId ? t("sync.imported", { id: result.backupId }) : t("sync.importedNoSafety"), warnings };
    });
  return (
    <Section title={t("sync.exportImport")}>
      <p className="hint">{t("sync.exportImportAbout")}</p>
      <div className="row">
        <button type="button" onClick={() => void exportFile()} disabled={busy}>
          {t("sync.export")}
        </button>
        <Confirm
          trigger={
            <button type="button" disabled={busy}>
              {t("sync.import")}
            </button>
          }
          title={t("sync.importTitle")}
          text={t("sync.importText")}
          action={t("sync.chooseFile")}
          onConfirm={() => void importFile()}
        />
      </div>
      <DoneNote done={done} />
      <ErrorNote error={error} />
    </Section>
  );
}

type Kind = "webdav" | "s3";
/** What the form edits: the stored settings but their status. */
type Form = Omit<WebDavSyncSettings, "status"> | Omit<S3SyncSettings, "status">;

const blank: Record<Kind, Form> = {
  webdav: { enabled: false, autoSync: false, baseUrl: "", username: "", password: "", remoteRoot: "quilvane-sync", profile: "default" },
  s3: { enabled: false, autoSync: false, region: "", bucket: "", accessKeyId: "", secretAccessKey: "", endpoint: "", remoteRoot: "quilvane-sync", profile: "default" },
};

const fields: Record<Kind, { key: string; secret?: boolean; placeholder?: string }[]> = {
  webdav: [{ key: "baseUrl", placeholder: "https://dav.example.com/dav/" }, { key: "username" }, { key: "password", secret: true }, { key: "remoteRoot" }, { key: "profile" }],
  s3: [{ key: "endpoint", placeholder: "https://s3.example.com" }, { key: "region", placeholder: "us-east-1" }, { key: "bucket" }, { key: "accessKeyId" }, { key: "secretAccessKey", secret: true }, { key: "remoteRoot" }, { key: "profile" }],
};

/** A plain "http://" address on another machine: the snapshot and the credentials would cross the network unread-proof. */
export function isPlainHttpElsewhere(address: string): boolean {
  const match = /^http:\/\/(?:[^/?#@]*@)?(\[[^\]]*\]|[^/?#:]*)/i.exec(address.trim());
  if (!match) return false;
  const host = match[1].toLowerCase();
  return !(host === "localhost" || host === "[::1]" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host));
}

function SyncTarget({ kind }: { kind: Kind }) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const settings = useCommand("get_settings");
  const stored: WebDavSyncSettings | S3SyncSettings | undefined = kind === "webdav" ? settings.data?.webdavSync : settings.data?.s3Sync;
  const secretKey = kind === "webdav" ? "password" : "secretAccessKey";
  const [form, setForm] = useState<Form | null>(null);
  const [secretTouched, setSecretTouched] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [done, setDone] = useState<Done | null>(null);
  const [autoResult, setAutoResult] = useState<SyncStatusEvent | null>(null);
  /** The step that waits for the person to accept a plain-http address. */
  const [asking, setAsking] = useState<((form: Form) => void) | null>(null);
  const remote = useCommand(kind === "webdav" ? "webdav_sync_fetch_remote_info" : "s3_sync_fetch_remote_info", undefined, { enabled: Boolean(stored?.enabled) });

  useEffect(() => {
    if (settings.isSuccess && form === null) setForm({ ...blank[kind], ...(stored ?? {}), [secretKey]: "" } as Form);
  }, [settings.isSuccess, stored, form, kind, secretKey]);
  useEffect(
    () =>
      listen(kind === "webdav" ? "webdav-sync-status-updated" : "s3-sync-status-updated", (payload) => {
        setAutoResult(payload);
        void client.invalidateQueries({ queryKey: ["get_settings"] });
        void remote.refetch();
      }),
    [kind, client, remote],
  );

  // What is typed and not yet saved: a field that differs from the stored one, or a new secret.
  const saved = { ...blank[kind], ...(stored ?? {}), [secretKey]: "" } as Record<string, unknown>;
  const typed = form !== null && settings.isSuccess && (secretTouched || Object.keys(blank[kind]).some((key) => (form as unknown as Record<string, unknown>)[key] !== saved[key]));
  useUnsaved(typed, t(kind === "webdav" ? "sync.unsavedWebdav" : "sync.unsavedS3"));

  const prefix = kind === "webdav" ? "webdav" : "s3";
  async function run(label: string, work: () => Promise<string | { text: string; warnings?: Told[] }>) {
    setBusy(label);
    setError(null);
    setDone(null);
    try {
      const result = await work();
      setDone(typeof result === "string" ? { text: result } : result);
    } catch (failure) {
      setError(failure as CommandError);
    } finally {
      setBusy(null);
      void client.invalidateQueries({ queryKey: ["get_settings"] });
    }
  }
  const address = form ? (kind === "webdav" ? (form as WebDavSyncSettings).baseUrl : (form as S3SyncSettings).endpoint) : "";
  const plainHttp = isPlainHttpElsewhere(address);
  /** Goes on with `form`, first asking about a plain-http address that was not accepted yet. */
  const withAddressAccepted = (step: (form: Form) => void) => {
    if (!form) return;
    if (plainHttp && !form.allowPlainHttp) setAsking(() => step);
    else step(form);
  };
  const save = () =>
    withAddressAccepted((settings) =>
      run("save", async () => {
        if (kind === "webdav") await call("webdav_sync_save_settings", { settings: settings as WebDavSyncSettings, passwordTouched: secretTouched });
        else await call("s3_sync_save_settings", { settings: settings as S3SyncSettings, passwordTouched: secretTouched });
        // The secret is kept by the core now; the field goes back to empty, as it is shown for a stored one.
        setSecretTouched(false);
        setForm({ ...settings, [secretKey]: "" } as Form);
        void remote.refetch();
        return t("sync.saved");
      }),
    );
  const test = () =>
    withAddressAccepted((settings) =>
      run("test", async () => {
        if (kind === "webdav") await call("webdav_test_connection", { settings: settings as WebDavSyncSettings, preserveEmptyPassword: !secretTouched });
        else await call("s3_test_connection", { settings: settings as S3SyncSettings, preserveEmptyPassword: !secretTouched });
        return t("sync.connectionOk");
      }),
    );
  const upload = () =>
    run("upload", async () => {
      const { warnings } = await callTold(kind === "webdav" ? "webdav_sync_upload" : "s3_sync_upload", {});
      void remote.refetch();
      return { text: t("sync.uploaded"), warnings };
    });
  const download = () =>
    run("download", async () => {
      const { warnings } = await callTold(kind === "webdav" ? "webdav_sync_download" : "s3_sync_download", {});
      await client.invalidateQueries();
      return { text: t("sync.downloaded"), warnings };
    });

  const status: SyncStatus | undefined = stored?.status;
  const info = remote.data;
  return (
    <Section title={t(`sync.${prefix}Title`)}>
      <p className="hint">{t(`sync.${prefix}About`)}</p>
      {form ? (
        <form
          className="sync-form"
          onSubmit={(event) => {
            event.preventDefault();
            void save();
          }}
        >
          <div className="toggle-grid">
            <Toggle checked={form.enabled} label={t("sync.enabled")} onChange={(enabled) => setForm({ ...form, enabled })} />
            <Toggle checked={form.autoSync} label={t("sync.autoSync")} onChange={(autoSync) => setForm({ ...form, autoSync })} />
          </div>
          <div className="form-grid">
            {fields[kind].map((field) => (
              <Field key={field.key} label={t(`sync.field.${field.key}`)} hint={field.secret && stored ? t("sync.secretKept") : undefined}>
                {(id) =>
                  field.secret ? (
                    <SecretInput
                      id={id}
                      value={String((form as unknown as Record<string, unknown>)[field.key] ?? "")}
                      onChange={(value) => {
                        setSecretTouched(true);
                        setForm({ ...form, [field.key]: value } as Form);
                      }}
                    />
                  ) : (
                    <input
                      id={id}
                      className="grow"
                      value={String((form as unknown as Record<string, unknown>)[field.key] ?? "")}
                      placeholder={field.placeholder}
                      // A new address is asked about anew.
                      onChange={(e) => setForm({ ...form, [field.key]: e.target.value, ...(field.key === "baseUrl" || field.key === "endpoint" ? { allowPlainHttp: false } : {}) } as Form)}
                    />
                  )
                }
              </Field>
            ))}
          </div>
          {plainHttp ? (
            <p className="note warn" role="alert">
              {t("sync.plainHttpWarning")}
            </p>
          ) : null}
          <div className="row">
            <button type="submit" className="primary" disabled={busy !== null}>
              {busy === "save" ? t("sync.saving") : t("common.save")}
            </button>
            <button type="button" onClick={() => void test()} disabled={busy !== null}>
              {busy === "test" ? t("sync.testing") : t("sync.testConnection")}
            </button>
            <button type="button" onClick={() => void upload()} disabled={busy !== null || !stored?.enabled} aria-describedby={stored?.enabled ? undefined : `${prefix}-why-off`}>
              {busy === "upload" ? t("sync.uploading") : t("sync.upload")}
            </button>
            <Confirm
              trigger={
                <button type="button" disabled={busy !== null || !stored?.enabled} aria-describedby={stored?.enabled ? undefined : `${prefix}-why-off`}>
                  {busy === "download" ? t("sync.downloading") : t("sync.download")}
                </button>
              }
              title={t("sync.downloadTitle")}
              text={t("sync.downloadText")}
              action={t("sync.download")}
              onConfirm={() => void download()}
            />
          </div>
          {/* Greyed out Upload and Download say why. */}
          {!stored?.enabled ? (
            <p className="hint" id={`${prefix}-why-off`}>
              {t("sync.offUntilSaved")}
            </p>
          ) : null}
        </form>
      ) : null}
      <Ask
        open={asking !== null}
        onOpenChange={(open) => (open ? undefined : setAsking(null))}
        title={t("sync.plainHttpTitle")}
        text={t("sync.plainHttpWarning")}
        action={t("sync.plainHttpAccept")}
        onConfirm={() => {
          if (!form || !asking) return;
          const accepted = { ...form, allowPlainHttp: true } as Form;
          setForm(accepted);
          setAsking(null);
          asking(accepted);
        }}
      />
      {busy === "upload" || busy === "download" ? <progress className="sync-progress" aria-label={t(busy === "upload" ? "sync.uploading" : "sync.downloading")} /> : null}
      <DoneNote done={done} />
      <ErrorNote error={error ?? settings.error} />
      <dl className="sync-facts">
        <dt>{t("sync.remote")}</dt>
        <dd>
          {info === undefined
            ? remote.error
              ? <CoreText text={remote.error.message} fallback={t("sync.remoteFailed")} />
              : "—"
            : "empty" in info && info.empty
              ? t("sync.remoteEmpty")
              : "deviceName" in info
                ? t("sync.remoteSnapshot", { device: info.deviceName, time: when(info.createdAt) }) + (info.compatible ? "" : ` · ${t("sync.incompatible")}`)
                : "—"}
        </dd>
        <dt>{t("sync.lastSync")}</dt>
        <dd>{status?.lastSyncAt ? dateTime(status.lastSyncAt * 1000) : t("sync.never")}</dd>
        {status?.lastError ? (
          <>
            <dt>{t("sync.lastError")}</dt>
            <dd className="error-text">
              {status.lastErrorSource === "auto" ? t("sync.sourceAuto") : t("sync.sourceManual")}: <CoreText text={status.lastError} told={status.lastErrorTold} fallback={t("sync.lastErrorOther")} />
            </dd>
          </>
        ) : null}
        {autoResult ? (
          <>
            <dt>{t("sync.autoResult")}</dt>
            <dd role="status">{autoResult.status === "success" ? t("sync.autoOk") : <>
                {t("sync.autoFailed")}
                {autoResult.error ? (
                  <>
                    : <CoreText text={autoResult.error} told={autoResult.told} fallback={t("sync.lastErrorOther")} />
                  </>
                ) : null}
              </>}</dd>
          </>
        ) : null}
      </dl>
    </Section>
  );
}

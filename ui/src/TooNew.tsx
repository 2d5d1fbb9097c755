// Shown instead of everything else when the database was written by a newer Quilvane.
import { useTranslation } from "react-i18next";
import type { InitError } from "./core/ipc";
import { useAction } from "./core/query";
import { ErrorNote } from "./components/ui";

export function TooNew({ error }: { error: InitError }) {
  const { t } = useTranslation();
  const check = useAction("check_app_update_available");
  const install = useAction("install_update_and_restart");
  return (
    <main className="too-new" aria-labelledby="too-new-title">
      <img src="/icon.svg" alt="" width="48" height="48" />
      <h1 id="too-new-title">{t("tooNew.title")}</h1>
      <p>{t("tooNew.text", { found: error.db_version, supported: error.supported_version })}</p>
      {error.path ? <p className="mono hint">{error.path}</p> : null}
      <p className="hint">{error.error}</p>
      <div className="row center">
        <button type="button" className="primary" onClick={() => check.mutate({})} disabled={check.isPending}>
          {t("settings.checkUpdates")}
        </button>
        {check.data ? (
          <button type="button" onClick={() => install.mutate({})}>
            {t("settings.installUpdate")} {check.data}
          </button>
        ) : null}
      </div>
      {check.isSuccess && !check.data ? <p role="status">{t("settings.upToDate")}</p> : null}
      <ErrorNote error={check.error ?? install.error} />
    </main>
  );
}

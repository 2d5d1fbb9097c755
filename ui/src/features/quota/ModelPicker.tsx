// "Fetch models" beside a model field: the provider's list, searchable, one click to choose.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { ErrorNote } from "../../components/ui";
import { call, CommandError, type FetchedModel } from "../../core/ipc";

export function ModelPicker({ baseUrl, apiKey, apiFormat, onPick }: { baseUrl: string; apiKey: string; apiFormat?: string; onPick: (model: string) => void }) {
  const { t } = useTranslation();
  const [models, setModels] = useState<FetchedModel[] | null>(null);
  const [search, setSearch] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);

  async function load() {
    setBusy(true);
    setError(null);
    setModels(null);
    try {
      setModels(await call("fetch_models_for_config", { baseUrl, apiKey, ...(apiFormat ? { apiFormat } : {}) }));
    } catch (failure) {
      setError(failure as CommandError);
    } finally {
      setBusy(false);
    }
  }

  const needle = search.trim().toLowerCase();
  const shown = (models ?? []).filter((model) => !needle || model.id.toLowerCase().includes(needle) || (model.ownedBy ?? "").toLowerCase().includes(needle));
  return (
    <div className="model-picker">
      <button type="button" className="small" onClick={load} disabled={busy || !baseUrl.trim()}>
        {busy ? t("quota.fetching") : t("quota.fetchModels")}
      </button>
      <ErrorNote error={error} title={t("quota.modelsFailed")} retry={busy ? undefined : () => void load()} />
      {models ? (
        <div className="model-list">
          <input type="search" value={search} onChange={(e) => setSearch(e.target.value)} placeholder={t("quota.searchModels")} aria-label={t("quota.searchModels")} />
          <p className="hint">{t("quota.modelCount", { count: shown.length })}</p>
          <ul aria-label={t("quota.models")}>
            {shown.map((model) => (
              <li key={model.id}>
                <button type="button" className="ghost small" onClick={() => onPick(model.id)}>
                  <span className="mono">{model.id}</span>
                  {model.ownedBy ? <span className="muted"> · {model.ownedBy}</span> : null}
                </button>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </div>
  );
}

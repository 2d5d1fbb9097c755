// The prices per million tokens that costs are worked out from.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { ActionsHeading, CancelSave, EditAndDelete, Empty, ErrorNote, Field, Modal, Section } from "../../components/ui";
import { notify } from "../../components/notice";
import type { CommandName, ModelPricing } from "../../core/ipc";
import { useAction, useCommand } from "../../core/query";
import { price } from "./format";

// A price worked into the costs already recorded: the figures and the log are read again with the prices.
const COST_READS: CommandName[] = ["get_model_pricing", "get_usage_summary", "get_usage_trends", "get_provider_stats", "get_model_stats", "get_request_logs"];

const BLANK: ModelPricing = { modelId: "", displayName: "", inputCostPerMillion: "0", outputCostPerMillion: "0", cacheReadCostPerMillion: "0", cacheCreationCostPerMillion: "0" };
const PRICES = [
  ["inputCostPerMillion", "usage.priceInput"],
  ["outputCostPerMillion", "usage.priceOutput"],
  ["cacheReadCostPerMillion", "usage.priceCacheRead"],
  ["cacheCreationCostPerMillion", "usage.priceCacheWrite"],
] as const;

export function Pricing() {
  const { t } = useTranslation();
  const prices = useCommand("get_model_pricing");
  const remove = useAction("delete_model_pricing", COST_READS);
  const [editing, setEditing] = useState<ModelPricing | null>(null);
  const [filter, setFilter] = useState("");
  const rows = (prices.data ?? []).filter((row) => `${row.modelId} ${row.displayName}`.toLowerCase().includes(filter.toLowerCase()));
  return (
    <Section
      title={t("usage.prices")}
      actions={
        <>
          <input aria-label={t("usage.findModel")} placeholder={t("usage.findModel")} value={filter} onChange={(e) => setFilter(e.target.value)} />
          <button type="button" onClick={() => setEditing({ ...BLANK })}>
            {t("usage.addPrice")}
          </button>
        </>
      }
    >
      <ErrorNote error={prices.error ?? remove.error} />
      {prices.isSuccess && !rows.length ? <Empty title={t("usage.noPrices")} hint={t("usage.noPricesHint")} /> : null}
      {rows.length ? (
        <div className="scroll-table">
          <table className="table sticky-head">
            <thead>
              <tr>
                <th scope="col">{t("usage.model")}</th>
                {PRICES.map(([key, label]) => (
                  <th key={key} scope="col" className="num">
                    {t(label)}
                  </th>
                ))}
                <ActionsHeading />
              </tr>
            </thead>
            <tbody>
              {rows.map((row) => (
                <tr key={row.modelId}>
                  <td>
                    <span>{row.displayName}</span> <span className="muted mono">{row.modelId}</span>
                  </td>
                  {PRICES.map(([key]) => (
                    <td key={key} className="num">
                      {price(row[key])}
                    </td>
                  ))}
                  <td className="actions">
                    <EditAndDelete ghost name={row.displayName} onEdit={() => setEditing(row)} title={t("usage.deletePrice", { model: row.displayName })} text={t("usage.deletePriceText")} onDelete={() => remove.mutate({ modelId: row.modelId })} />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : null}
      <Modal guard open={editing !== null} onOpenChange={(open) => !open && setEditing(null)} title={t("usage.editPrice")}>
        {editing ? <PriceForm initial={editing} onDone={() => setEditing(null)} /> : null}
      </Modal>
    </Section>
  );
}

function PriceForm({ initial, onDone }: { initial: ModelPricing; onDone: () => void }) {
  const { t } = useTranslation();
  const [draft, setDraft] = useState(initial);
  const save = useAction("update_model_pricing", COST_READS);
  return (
    <form
      className="form"
      onSubmit={(event) => {
        event.preventDefault();
        save.mutate(
          {
            modelId: draft.modelId.trim(),
            displayName: draft.displayName.trim() || draft.modelId.trim(),
            inputCost: draft.inputCostPerMillion,
            outputCost: draft.outputCostPerMillion,
            cacheReadCost: draft.cacheReadCostPerMillion,
            cacheCreationCost: draft.cacheCreationCostPerMillion,
          },
          {
            onSuccess: () => {
              notify(t("usage.priceSaved", { model: draft.displayName.trim() || draft.modelId.trim() }));
              onDone();
            },
          },
        );
      }}
    >
      <div className="row">
        <Field label={t("usage.modelId")}>{(id) => <input id={id} value={draft.modelId} readOnly={Boolean(initial.modelId)} onChange={(e) => setDraft({ ...draft, modelId: e.target.value })} />}</Field>
        <Field label={t("usage.displayName")}>{(id) => <input id={id} value={draft.displayName} onChange={(e) => setDraft({ ...draft, displayName: e.target.value })} />}</Field>
      </div>
      <div className="number-grid">
        {PRICES.map(([key, label]) => (
          <Field key={key} label={t(label)}>
            {(id) => <input id={id} inputMode="decimal" value={draft[key]} onChange={(e) => setDraft({ ...draft, [key]: e.target.value })} />}
          </Field>
        ))}
      </div>
      <ErrorNote error={save.error} />
      <CancelSave onCancel={onDone} disabled={save.isPending || !draft.modelId.trim()} />
    </form>
  );
}

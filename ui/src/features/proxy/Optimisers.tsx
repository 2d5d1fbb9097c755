// The switches of the request rectifiers and optimisers.
import { useTranslation } from "react-i18next";
import { notify } from "../../components/notice";
import { ErrorNote, Toggle } from "../../components/ui";
import { useCommand, useSaveShown } from "../../core/query";

type Getter = "get_rectifier_config" | "get_optimizer_config" | "get_copilot_optimizer_config";
type Setter = "set_rectifier_config" | "set_optimizer_config" | "set_copilot_optimizer_config";

function SwitchGroup({ title, get, set }: { title: string; get: Getter; set: Setter }) {
  const { t } = useTranslation();
  const config = useCommand(get);
  // Each switch saves itself alone over the record read afresh; the record's other members stay as stored.
  const save = useSaveShown(get, undefined, set, (config) => ({ config }) as never);
  const values = config.data as Record<string, unknown> | undefined;
  return (
    <fieldset className="group">
      <legend>{title}</legend>
      <ErrorNote error={config.error ?? save.error} />
      {values ? (
        <div className="toggle-grid">
          {Object.entries(values)
            .filter(([, value]) => typeof value === "boolean")
            .map(([key, value]) => (
              <div key={key} className="option">
                <Toggle
                  checked={value as boolean}
                  disabled={key !== "enabled" && values.enabled === false}
                  busy={save.isPending}
                  label={t(`optimisers.${key}`, { defaultValue: key })}
                  onChange={(on) => save.mutate({ [key]: on } as never, { onSuccess: () => notify(t("feedback.proxySaved")) })}
                />
                <small className="hint">{t(`optimiserHelp.${key}`, { defaultValue: "" })}</small>
              </div>
            ))}
        </div>
      ) : null}
    </fieldset>
  );
}

export function Optimisers() {
  const { t } = useTranslation();
  return (
    <section className="section" aria-label={t("proxy.optimisers")}>
      <h2>{t("proxy.optimisers")}</h2>
      <p className="hint">{t("optimiserHelp.about")}</p>
      <div className="columns">
        <SwitchGroup title={t("proxy.rectifiers")} get="get_rectifier_config" set="set_rectifier_config" />
        <SwitchGroup title={t("proxy.optimiser")} get="get_optimizer_config" set="set_optimizer_config" />
        <SwitchGroup title={t("proxy.copilotOptimiser")} get="get_copilot_optimizer_config" set="set_copilot_optimizer_config" />
      </div>
    </section>
  );
}

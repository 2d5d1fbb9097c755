// The provider's usage query in its form: the kind or a script template, the script in the code editor,
// and a Test button that shows what the core makes of it.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { CodeEditor } from "../../components/LazyCodeEditor";
import { CoreText, ErrorNote, Field, SecretInput, Toggle } from "../../components/ui";
import type { AppId } from "../../core/apps";
import { call, CommandError, type UsageResult, type UsageScript } from "../../core/ipc";
import { BUILT_IN_KINDS, isBuiltIn, newUsageScript, SCRIPT_TEMPLATES, templateCode } from "./templates";
import { describeUsage } from "./UsageBadge";

export function UsageQueryEditor({ app, providerId, value, onChange }: { app: AppId; providerId?: string; value: UsageScript | undefined; onChange: (script: UsageScript | undefined) => void }) {
  const { t } = useTranslation();
  const [result, setResult] = useState<UsageResult | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [testing, setTesting] = useState(false);
  const script = value;

  function choose(choice: string) {
    setResult(null);
    setError(null);
    if (choice === "") return onChange(undefined);
    const base = script ?? newUsageScript();
    const template = SCRIPT_TEMPLATES.find((item) => item.id === choice);
    if (template) return onChange({ ...base, code: templateCode(template), templateType: template.templateType });
    onChange({ ...base, templateType: choice });
  }
  const choice = !script ? "" : isBuiltIn(script) ? script.templateType! : script.templateType === "custom" ? "custom" : "script";

  async function test() {
    if (!script || !providerId) return;
    setTesting(true);
    setResult(null);
    setError(null);
    try {
      setResult(
        await call("testUsageScript", {
          providerId,
          app,
          scriptCode: script.code,
          ...(script.timeout !== undefined ? { timeout: script.timeout } : {}),
          ...(script.apiKey ? { apiKey: script.apiKey } : {}),
          ...(script.baseUrl ? { baseUrl: script.baseUrl } : {}),
          ...(script.accessToken ? { accessToken: script.accessToken } : {}),
          ...(script.userId ? { userId: script.userId } : {}),
          ...(script.templateType ? { templateType: script.templateType } : {}),
        }),
      );
    } catch (failure) {
      setError(failure as CommandError);
    } finally {
      setTesting(false);
    }
  }

  const set = (change: Partial<UsageScript>) => script && onChange({ ...script, ...change });
  return (
    <fieldset className="usage-query">
      <legend>{t("quota.usageQuery")}</legend>
      <div className="row">
        <Field label={t("quota.template")}>
          {(fid) => (
            <select id={fid} value={choice === "script" ? "" : choice} onChange={(e) => choose(e.target.value)}>
              <option value="">{script ? t("quota.kind.script") : t("quota.kind.none")}</option>
              {BUILT_IN_KINDS.map((kind) => (
                <option key={kind} value={kind}>
                  {t(`quota.kind.${kind}`)}
                </option>
              ))}
              {SCRIPT_TEMPLATES.map((template) => (
                <option key={template.id} value={template.id}>
                  {t(`quota.templates.${template.id}`)}
                </option>
              ))}
            </select>
          )}
        </Field>
        {script ? <Toggle checked={script.enabled} onChange={(enabled) => set({ enabled })} label={t("quota.enabled")} /> : null}
        {script ? (
          <button type="button" onClick={() => onChange(undefined)} className="ghost small">
            {t("quota.removeQuery")}
          </button>
        ) : null}
      </div>
      {script && !isBuiltIn(script) ? (
        <>
          <CodeEditor value={script.code} onChange={(code) => set({ code })} language="javascript" label={t("quota.script")} />
          <p className="hint">{t("quota.scriptHint")}</p>
          <div className="row">
            <Field label={t("quota.timeout")}>{(fid) => <input id={fid} type="number" min={2} max={30} value={script.timeout ?? 10} onChange={(e) => set({ timeout: Number(e.target.value) || 10 })} />}</Field>
            <Field label={t("quota.scriptBaseUrl")}>{(fid) => <input id={fid} value={script.baseUrl ?? ""} placeholder={t("quota.providersOwn")} onChange={(e) => set({ baseUrl: e.target.value || undefined })} />}</Field>
            <Field label={t("quota.scriptKey")}>{(fid) => <SecretInput id={fid} value={script.apiKey ?? ""} onChange={(apiKey) => set({ apiKey: apiKey || undefined })} />}</Field>
          </div>
        </>
      ) : null}
      {script?.templateType === "token_plan" ? (
        <div className="row">
          <Field label={t("quota.codingPlanProvider")}>
            {(fid) => (
              <select id={fid} value={script.codingPlanProvider ?? ""} onChange={(e) => set({ codingPlanProvider: e.target.value || undefined })}>
                <option value="">{t("quota.byBaseUrl")}</option>
                <option value="zhipu_team">Zhipu team</option>
                <option value="zenmux">ZenMux</option>
              </select>
            )}
          </Field>
          <Field label={t("quota.accessKeyId")}>{(fid) => <input id={fid} value={script.accessKeyId ?? ""} onChange={(e) => set({ accessKeyId: e.target.value || undefined })} />}</Field>
          <Field label={t("quota.secretAccessKey")}>{(fid) => <SecretInput id={fid} value={script.secretAccessKey ?? ""} onChange={(secretAccessKey) => set({ secretAccessKey: secretAccessKey || undefined })} />}</Field>
          {script.codingPlanProvider === "zhipu_team" ? (
            <>
              <Field label={t("quota.teamOrganizationId")}>{(fid) => <input id={fid} value={script.teamOrganizationId ?? ""} onChange={(e) => set({ teamOrganizationId: e.target.value || undefined })} />}</Field>
              <Field label={t("quota.teamProjectId")}>{(fid) => <input id={fid} value={script.teamProjectId ?? ""} onChange={(e) => set({ teamProjectId: e.target.value || undefined })} />}</Field>
            </>
          ) : null}
        </div>
      ) : null}
      {script && !isBuiltIn(script) ? (
        <div className="row">
          <button type="button" onClick={test} disabled={!providerId || testing}>
            {testing ? t("quota.testing") : t("quota.test")}
          </button>
          {!providerId ? <span className="hint">{t("quota.testAfterSave")}</span> : null}
        </div>
      ) : null}
      <ErrorNote error={error} title={t("quota.usageFailed")} />
      {result ? (
        <div className={result.success ? "note good" : "note error"} role="status" aria-label={t("quota.testResult")}>
          {result.success ? (
            result.data?.length ? (
              <ul className="test-result">
                {result.data.map((item, at) => (
                  <li key={at}>{describeUsage(item) || t("quota.testNothing")}</li>
                ))}
              </ul>
            ) : (
              <p>{t("quota.testNothing")}</p>
            )
          ) : <CoreText text={result.error ?? ""} told={result.errorTold} fallback={t("quota.usageFailed")} />}
        </div>
      ) : null}
    </fieldset>
  );
}

// The usage-query kinds a provider may have, and plain script templates to start from.
import i18n from "../../core/i18n";
import type { UsageScript } from "../../core/ipc";

/** Built into the core: no script is run. */
export const BUILT_IN_KINDS = ["official_subscription", "github_copilot", "balance", "token_plan"] as const;

export interface ScriptTemplate {
  id: "generalBalance" | "generalTokenPlan" | "custom";
  templateType?: string;
  /** The script; a plan's name it writes is in the window's language when it is chosen. */
  code: string;
}

/** The template's script as it is put in the editor: its words in the language in force. */
export function templateCode(template: ScriptTemplate): string {
  return template.code.replace('planName: "Balance"', `planName: ${JSON.stringify(i18n.t("quota.balancePlan"))}`);
}

/** Scripts for an endpoint of the provider's own host; `{{apiKey}}` and `{{baseUrl}}` are filled in safely. */
export const SCRIPT_TEMPLATES: ScriptTemplate[] = [
  {
    id: "generalBalance",
    code: `({
  request: {
    url: "{{baseUrl}}/user/balance",
    method: "GET",
    headers: { Authorization: "Bearer {{apiKey}}", Accept: "application/json" },
  },
  extractor: function (response) {
    return {
      planName: "Balance",
      remaining: Number(response.balance ?? response.data?.balance ?? 0),
      unit: response.currency ?? "USD",
      isValid: Number(response.balance ?? response.data?.balance ?? 0) > 0,
    };
  },
})`,
  },
  {
    id: "generalTokenPlan",
    code: `({
  request: {
    url: "{{baseUrl}}/v1/usage",
    method: "GET",
    headers: { Authorization: "Bearer {{apiKey}}", Accept: "application/json" },
  },
  extractor: function (response) {
    // One item per window: used and total tokens, with the window's name as the plan.
    return (response.windows ?? []).map(function (window) {
      return { planName: window.name, used: window.used, total: window.limit, unit: "tokens" };
    });
  },
})`,
  },
  {
    id: "custom",
    templateType: "custom",
    code: `({
  // A custom script may ask any address; it is not held to the provider's host.
  request: { url: "https://", method: "GET", headers: {} },
  extractor: function (response) {
    return { remaining: 0, unit: "USD" };
  },
})`,
  },
];

export function newUsageScript(): UsageScript {
  return { enabled: true, language: "javascript", code: templateCode(SCRIPT_TEMPLATES[0]), timeout: 10 };
}

export function isBuiltIn(script: UsageScript | undefined): boolean {
  return Boolean(script?.templateType && (BUILT_IN_KINDS as readonly string[]).includes(script.templateType));
}

import { useTranslation } from "react-i18next";
import { Ask } from "./ui";

/** The question before leaving what is typed and not saved (`held` names it; null asks nothing). Leaving runs
 * `onLeave`; either answer then ends the question through `onClose`. */
export function LeaveUnsaved({ held, onLeave, onClose }: { held: string[] | null; onLeave: () => void; onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <Ask
      open={held !== null}
      onOpenChange={(open) => !open && onClose()}
      title={t("unsaved.screenTitle")}
      text={t("unsaved.screenText", { what: held?.join(", ") ?? "" })}
      action={t("unsaved.leave")}
      onConfirm={() => {
        onLeave();
        onClose();
      }}
    />
  );
}

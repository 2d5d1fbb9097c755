// The small pieces every screen is built from.
import * as AlertDialog from "@radix-ui/react-alert-dialog";
import * as Dialog from "@radix-ui/react-dialog";
import * as RadixSwitch from "@radix-ui/react-switch";
import { useId, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { CommandError } from "../core/ipc";

export function ErrorNote({ error, title }: { error: CommandError | Error | null | undefined; title?: string }) {
  const { t } = useTranslation();
  if (!error) return null;
  const missing = "missing" in error && (error as CommandError).missing;
  return (
    <div className="note error" role="alert">
      <strong>{missing ? t("common.notAvailable") : (title ?? t("common.failed"))}</strong>
      <span className="note-text">{error.message}</span>
    </div>
  );
}

export function Empty({ title, hint, children }: { title: string; hint: string; children?: ReactNode }) {
  return (
    <div className="empty" role="status">
      <p className="empty-title">{title}</p>
      <p className="empty-hint">{hint}</p>
      {children}
    </div>
  );
}

export function Loading() {
  const { t } = useTranslation();
  return (
    <p className="loading" role="status" aria-live="polite">
      {t("common.loading")}
    </p>
  );
}

export function Field({ label, hint, children }: { label: string; hint?: string; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      {children(id)}
      {hint ? <small className="hint">{hint}</small> : null}
    </div>
  );
}

export function SecretInput({ id, value, onChange, label }: { id?: string; value: string; onChange: (value: string) => void; label?: string }) {
  const { t } = useTranslation();
  const [shown, setShown] = useState(false);
  return (
    <span className="secret">
      <input
        id={id}
        type={shown ? "text" : "password"}
        value={value}
        autoComplete="off"
        spellCheck={false}
        aria-label={label}
        onChange={(event) => onChange(event.target.value)}
      />
      <button type="button" className="ghost small" aria-pressed={shown} onClick={() => setShown(!shown)}>
        {shown ? t("common.hide") : t("common.reveal")}
      </button>
    </span>
  );
}

/** A key as shown in a list: masked, its length too, until the person asks to see it. */
export function MaskedText({ value }: { value: string }) {
  const { t } = useTranslation();
  const [shown, setShown] = useState(false);
  if (!value) return <span className="muted">—</span>;
  return (
    <span className="masked">
      <code>{shown ? value : "••••••••"}</code>
      <button type="button" className="ghost small" aria-pressed={shown} onClick={() => setShown(!shown)}>
        {shown ? t("common.hide") : t("common.reveal")}
      </button>
    </span>
  );
}

export function Toggle({ checked, onChange, label, disabled }: { checked: boolean; onChange: (value: boolean) => void; label: string; disabled?: boolean }) {
  const id = useId();
  return (
    <span className="toggle">
      <RadixSwitch.Root id={id} className="switch" checked={checked} disabled={disabled} onCheckedChange={onChange}>
        <RadixSwitch.Thumb className="switch-thumb" />
      </RadixSwitch.Root>
      <label htmlFor={id}>{label}</label>
    </span>
  );
}

export function Confirm({
  trigger,
  title,
  text,
  action,
  onConfirm,
}: {
  trigger: ReactNode;
  title: string;
  text: string;
  action: string;
  onConfirm: () => void;
}) {
  const { t } = useTranslation();
  return (
    <AlertDialog.Root>
      <AlertDialog.Trigger asChild>{trigger}</AlertDialog.Trigger>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="overlay" />
        <AlertDialog.Content className="dialog small-dialog">
          <AlertDialog.Title className="dialog-title">{title}</AlertDialog.Title>
          <AlertDialog.Description className="dialog-text">{text}</AlertDialog.Description>
          <div className="dialog-actions">
            <AlertDialog.Cancel asChild>
              <button type="button">{t("common.cancel")}</button>
            </AlertDialog.Cancel>
            <AlertDialog.Action asChild>
              <button type="button" className="danger" onClick={onConfirm}>
                {action}
              </button>
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}

export function Modal({
  open,
  onOpenChange,
  title,
  description,
  children,
  wide,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description?: string;
  children: ReactNode;
  wide?: boolean;
}) {
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="overlay" />
        <Dialog.Content className={wide ? "dialog wide-dialog" : "dialog"} aria-describedby={description ? undefined : undefined}>
          <Dialog.Title className="dialog-title">{title}</Dialog.Title>
          <Dialog.Description className={description ? "dialog-text" : "sr-only"}>{description ?? title}</Dialog.Description>
          {children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function Page({ title, actions, children }: { title: string; actions?: ReactNode; children: ReactNode }) {
  return (
    <section className="page" aria-labelledby="page-title">
      <header className="page-head">
        <h1 id="page-title">{title}</h1>
        <div className="page-actions">{actions}</div>
      </header>
      <div className="page-body">{children}</div>
    </section>
  );
}

export function Section({ title, actions, children }: { title: string; actions?: ReactNode; children: ReactNode }) {
  const id = useId();
  return (
    <section className="section" aria-labelledby={id}>
      <header className="section-head">
        <h2 id={id}>{title}</h2>
        {actions ? <div className="section-actions">{actions}</div> : null}
      </header>
      {children}
    </section>
  );
}

/** A row of buttons that work like radio buttons: one tab stop, arrow keys move the choice. */
export function AppTabs<T extends string>({ apps, value, onChange, names, label, className = "app-tabs" }: { apps: readonly T[]; value: T; onChange: (app: T) => void; names: Record<T, string>; label: string; className?: string }) {
  function onKeyDown(event: React.KeyboardEvent<HTMLDivElement>) {
    const step = event.key === "ArrowRight" || event.key === "ArrowDown" ? 1 : event.key === "ArrowLeft" || event.key === "ArrowUp" ? -1 : 0;
    if (!step) return;
    event.preventDefault();
    const next = apps[(apps.indexOf(value) + step + apps.length) % apps.length];
    onChange(next);
    const buttons = event.currentTarget.querySelectorAll<HTMLButtonElement>("[role=radio]");
    buttons[apps.indexOf(next)]?.focus();
  }
  return (
    <div className={className} role="radiogroup" aria-label={label} onKeyDown={onKeyDown}>
      {apps.map((app) => (
        <button key={app} type="button" role="radio" aria-checked={app === value} tabIndex={app === value ? 0 : -1} className={app === value ? "tab active" : "tab"} onClick={() => onChange(app)}>
          {names[app]}
        </button>
      ))}
    </div>
  );
}

// The small pieces every screen is built from.
import * as Dialog from "@radix-ui/react-dialog";
import * as RadixSwitch from "@radix-ui/react-switch";
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { CommandError } from "../core/ipc";
import { isToldKind, toldList, toldWords, type Told } from "../core/told";

/** A failure: the window's heading, the core's kind of it in the window's words (with what to do), and the core's own
 * text folded under "Details". */
export function ErrorNote({ error, title, retry }: { error: CommandError | Error | null | undefined; title?: string; retry?: () => void }) {
  const { t } = useTranslation();
  if (!error) return null;
  const told = error instanceof CommandError ? error : null;
  return (
    <div className="note error" role="alert">
      <strong>{told?.missing ? t("common.notAvailable") : (title ?? t("common.failed"))}</strong>
      {/* A kind with no words beyond "the reason is under Details" says nothing the folded text does not. */}
      {told && !told.missing && told.kind !== "failed" && told.kind !== "message" ? <span className="note-what">{toldWords(told)}</span> : null}
      {/* The core's text is kept under Details; a failure the window words itself says its words in place. */}
      {told ? error.message.trim() ? <OriginalText text={error.message} /> : null : <span className="note-text">{error.message}</span>}
      {retry ? (
        <span>
          <button type="button" className="small" onClick={retry}>
            {t("common.retry")}
          </button>
        </span>
      ) : null}
    </div>
  );
}

/** The core's own words, which may be in either language: folded away under "Details". */
export function OriginalText({ text }: { text: string }) {
  const { t } = useTranslation();
  return (
    <details className="core-detail">
      <summary>{t("common.details")}</summary>
      {/* The core's words are often Chinese: a reader of the page is told so, and reads them as such. */}
      <span className="note-text core-text" lang={/[\u3400-\u9fff]/.test(text) ? "zh-CN" : undefined}>
        {text}
      </span>
    </details>
  );
}

/** A text of the core's kept in a record (a last error, a check's message): the window's own sentence `fallback`, with
 * the text folded under Details; the window does not read it for its meaning. */
export function CoreText({ text, fallback, className, told }: { text: string; fallback: string; className?: string; told?: Told | null }) {
  // A kind stored beside the text is worded in the language in force; one with no words beyond the text is not.
  const worded = told && isToldKind(told.kind) && told.kind !== "failed" && told.kind !== "message" ? toldWords(told) : fallback;
  return (
    <span className={className ? `${className} core-line` : "core-line"}>
      {worded ? <span>{worded}</span> : null}
      {text.trim() ? <OriginalText text={text} /> : null}
    </span>
  );
}

/** What a command that went through went on without, said in place: each warning in the window's words, the core's
 * own text of each folded under "Details". */
export function LeftUndone({ warnings }: { warnings: readonly Told[] | undefined }) {
  const { t } = useTranslation();
  return <Warnings warnings={warnings} say={(words) => t("common.doneWithWarnings", { warnings: words })} className="warning" role="alert" />;
}

/** Warnings said in place, each in the window's words (within `say`'s sentence where given), the core's own text
 * of each folded under "Details". */
export function Warnings({ warnings, say = (words) => words, className = "note warn", role = "status" }: { warnings: readonly Told[] | undefined; say?: (words: string) => string; className?: string; role?: "alert" | "status" }) {
  if (!warnings?.length) return null;
  const details = warnings.map((warning) => warning.detail ?? "").filter((text) => text.trim());
  return (
    <div className={className} role={role}>
      <span>{say(toldList(warnings))}</span>
      {details.length ? <OriginalText text={details.join("\n")} /> : null}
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

/** A labelled field; `error` is said beside it and tied to the control, which the child gives the id and `describedBy`. */
export function Field({ label, hint, error, children }: { label: string; hint?: string; error?: string | null; children: (id: string, describedBy?: string) => ReactNode }) {
  const id = useId();
  const errorId = `${id}-error`;
  return (
    <div className={error ? "field invalid" : "field"}>
      <label htmlFor={id}>{label}</label>
      {children(id, error ? errorId : undefined)}
      {error ? (
        <small className="field-error" id={errorId}>
          {error}
        </small>
      ) : null}
      {hint ? <small className="hint">{hint}</small> : null}
    </div>
  );
}

export function SecretInput({ id, value, onChange, label, describedBy, owner }: { id?: string; value: string; onChange: (value: string) => void; label?: string; describedBy?: string; owner?: string }) {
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
        aria-invalid={describedBy ? true : undefined}
        aria-describedby={describedBy}
        onChange={(event) => onChange(event.target.value)}
      />
      <button type="button" className="ghost small" aria-pressed={shown} aria-label={owner ? t("a11y.showKeyOf", { name: owner }) : undefined} onClick={() => setShown(!shown)}>
        {shown ? t("common.hide") : t("common.reveal")}
      </button>
    </span>
  );
}

/** A key as shown in a list: masked, its length too, until the person asks to see it. */
export function MaskedText({ value, owner }: { value: string; owner?: string }) {
  const { t } = useTranslation();
  const [shown, setShown] = useState(false);
  if (!value) return <span className="muted">—</span>;
  return (
    <span className="masked">
      <code>{shown ? value : "••••••••"}</code>
      <button type="button" className="ghost small" aria-pressed={shown} aria-label={owner ? t("a11y.showKeyOf", { name: owner }) : undefined} onClick={() => setShown(!shown)}>
        {shown ? t("common.hide") : t("common.reveal")}
      </button>
    </span>
  );
}

/**
 * A switch. `busy` holds it while its change is on the way: it keeps the focus (a disabled control would drop
 * it to the page) and ignores presses. `name` is its accessible name where the label alone is shared by
 * several switches ("Claude Code" under each MCP server).
 */
export function Toggle({ checked, onChange, label, disabled, busy, name }: { checked: boolean; onChange: (value: boolean) => void; label: string; disabled?: boolean; busy?: boolean; name?: string }) {
  const id = useId();
  return (
    <span className="toggle">
      <RadixSwitch.Root
        id={id}
        className="switch"
        checked={checked}
        disabled={disabled}
        aria-disabled={busy || undefined}
        data-disabled={busy || disabled ? "" : undefined}
        aria-label={name}
        onCheckedChange={(value) => {
          if (!busy) onChange(value);
        }}
      >
        <RadixSwitch.Thumb className="switch-thumb" />
      </RadixSwitch.Root>
      <label htmlFor={id}>{label}</label>
    </span>
  );
}

/** A second way on beside the question's own action ("Switch anyway" beside "Take over and switch"). */
type OtherChoice = { label: string; onChoose: () => void };

/** The question of a confirmation: its title and text, what more the asker shows, Cancel and the action. It is the
 * same dialog as any other, so that one asked from within a dialog takes the focus from it (the two share one
 * stack of focus traps) and gives it back when answered; like any alert it is closed only by a choice or Escape,
 * and opens on Cancel. */
function Question({ title, text, action, onConfirm, children, other, safe }: { title: string; text: string; action: string; onConfirm: () => void; children?: ReactNode; other?: OtherChoice; safe?: boolean }) {
  const { t } = useTranslation();
  const cancel = useRef<HTMLButtonElement>(null);
  return (
    <Dialog.Portal>
      <Dialog.Overlay className="overlay" />
      <Dialog.Content
        role="alertdialog"
        className="dialog small-dialog"
        onPointerDownOutside={(event) => event.preventDefault()}
        onInteractOutside={(event) => event.preventDefault()}
        onOpenAutoFocus={(event) => {
          event.preventDefault();
          cancel.current?.focus();
        }}
      >
        <Dialog.Title className="dialog-title">{title}</Dialog.Title>
        <Dialog.Description className="dialog-text">{text}</Dialog.Description>
        {children}
        <div className="dialog-actions">
          <Dialog.Close asChild>
            <button type="button" ref={cancel}>
              {t("common.cancel")}
            </button>
          </Dialog.Close>
          {other ? (
            <Dialog.Close asChild>
              <button type="button" onClick={other.onChoose}>
                {other.label}
              </button>
            </Dialog.Close>
          ) : null}
          <Dialog.Close asChild>
            <button type="button" className={safe ? "primary" : "danger"} onClick={onConfirm}>
              {action}
            </button>
          </Dialog.Close>
        </div>
      </Dialog.Content>
    </Dialog.Portal>
  );
}

/** Asks before `onConfirm`; opened by `trigger`, or by a small button labelled `action`. */
export function Confirm({
  trigger,
  title,
  text,
  action,
  onConfirm,
}: {
  trigger?: ReactNode;
  title: string;
  text: string;
  action: string;
  onConfirm: () => void;
}) {
  return (
    <Dialog.Root>
      <Dialog.Trigger asChild>
        {trigger ?? (
          <button type="button" className="small">
            {action}
          </button>
        )}
      </Dialog.Trigger>
      <Question title={title} text={text} action={action} onConfirm={onConfirm} />
    </Dialog.Root>
  );
}

/** A row's Edit and Delete buttons, Delete asking `title` and `text` first. With `name` each button says whose it
 * is to a screen reader; `main` marks Edit as the row's main action. */
export function EditAndDelete({ name, onEdit, title, text, onDelete, ghost, main }: { name?: string; onEdit: () => void; title: string; text: string; onDelete: () => void; ghost?: boolean; main?: boolean }) {
  const { t } = useTranslation();
  const className = ghost ? "ghost small" : "small";
  return (
    <>
      <button type="button" className={className} data-main={main || undefined} aria-label={name === undefined ? undefined : t("a11y.editOf", { name })} onClick={onEdit}>
        {t("common.edit")}
      </button>
      <Confirm
        trigger={
          <button type="button" className={className} aria-label={name === undefined ? undefined : t("a11y.deleteOf", { name })}>
            {t("common.delete")}
          </button>
        }
        title={title}
        text={text}
        action={t("common.delete")}
        onConfirm={onDelete}
      />
    </>
  );
}

/** A question asked by the screen itself rather than by a button press: a switch that would lose something. */
export function Ask({ open, onOpenChange, title, text, action, onConfirm, children, other, safe }: { open: boolean; onOpenChange: (open: boolean) => void; title: string; text: string; action: string; onConfirm: () => void; children?: ReactNode; other?: OtherChoice; safe?: boolean }) {
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Question title={title} text={text} action={action} onConfirm={onConfirm} other={other} safe={safe}>
        {children}
      </Question>
    </Dialog.Root>
  );
}

/** A dialog. With `guard`, closing it by Escape, the overlay or × once something was typed in it asks first; its
 * own buttons (Save, Cancel) close it through the caller as ever. */
export function Modal({
  open,
  onOpenChange,
  title,
  description,
  children,
  wide,
  guard,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description?: string;
  children: ReactNode;
  wide?: boolean;
  guard?: boolean;
}) {
  const { t } = useTranslation();
  const typed = useRef(false);
  // The labels of the fields typed in, for the question to name what would be lost.
  const typedFields = useRef(new Set<string>());
  const [asking, setAsking] = useState(false);
  if (!open) {
    typed.current = false;
    typedFields.current.clear();
  }
  // Discarding closes the question first and the dialog after it: two layers closed at once leave the page
  // unable to take a click.
  const discarding = useRef(false);
  const close = useRef(onOpenChange);
  close.current = onOpenChange;
  useEffect(() => {
    if (asking || !discarding.current) return;
    discarding.current = false;
    window.setTimeout(() => close.current(false), 0);
  }, [asking]);
  // Where the focus was when the question came, to go back to when it is answered "Cancel".
  const askedFrom = useRef<HTMLElement | null>(null);
  const request = (next: boolean) => {
    if (!next && guard && typed.current) {
      askedFrom.current = document.activeElement as HTMLElement | null;
      setAsking(true);
    } else onOpenChange(next);
  };
  // A dialog opened from a row or a control gives the focus back to it when it closes.
  const opener = useRef<HTMLElement | null>(null);
  if (open && !opener.current && typeof document !== "undefined") opener.current = document.activeElement as HTMLElement | null;
  if (!open && opener.current && !opener.current.isConnected) opener.current = null;
  return (
    <Dialog.Root open={open} onOpenChange={request}>
      <Dialog.Portal>
        <Dialog.Overlay className="overlay" />
        <Dialog.Content
          className={wide ? "dialog wide-dialog" : "dialog"}
          // In a code editor that indents with Tab, Escape is the first half of leaving it, not a close.
          onEscapeKeyDown={(event) => {
            if (event.target instanceof Element && event.target.closest("[data-tab-indents]")) event.preventDefault();
          }}
          onInputCapture={(event) => {
            typed.current = true;
            const name = fieldName(event.target as HTMLElement);
            if (name) typedFields.current.add(name);
          }}
          onCloseAutoFocus={(event) => {
            const back = opener.current;
            opener.current = null;
            event.preventDefault();
            // The row it was opened from may be gone with what the dialog deleted: the screen takes the focus then.
            if (back?.isConnected) back.focus();
            else document.querySelector<HTMLElement>("main")?.focus();
          }}
        >
          <div className="dialog-head">
            <Dialog.Title className="dialog-title">{title}</Dialog.Title>
            <Dialog.Close asChild>
              <button type="button" className="ghost small dialog-close" aria-label={t("a11y.close")}>
                ×
              </button>
            </Dialog.Close>
          </div>
          <Dialog.Description className={description ? "dialog-text" : "sr-only"}>{description ?? title}</Dialog.Description>
          {children}
          {/* Nested in the dialog, so that its Escape, its focus and its clicks are its own and the form stays. */}
          <Dialog.Root open={asking} onOpenChange={setAsking}>
            <Dialog.Portal>
              <Dialog.Overlay className="overlay" />
              <Dialog.Content
                role="alertdialog"
                className="dialog small-dialog"
                onCloseAutoFocus={(event) => {
                  const back = askedFrom.current;
                  askedFrom.current = null;
                  if (back?.isConnected) {
                    event.preventDefault();
                    back.focus();
                  }
                }}
              >
                <Dialog.Title className="dialog-title">{t("unsaved.formTitle")}</Dialog.Title>
                <Dialog.Description className="dialog-text">
                  {typedFields.current.size ? t("unsaved.formLost", { fields: [...typedFields.current].join(", ") }) : t("unsaved.formText")}
                </Dialog.Description>
                <div className="dialog-actions">
                  <Dialog.Close asChild>
                    <button type="button">{t("common.cancel")}</button>
                  </Dialog.Close>
                  <button
                    type="button"
                    className="danger"
                    onClick={() => {
                      setAsking(false);
                      typed.current = false;
                      discarding.current = true;
                    }}
                  >
                    {t("unsaved.discard")}
                  </button>
                </div>
              </Dialog.Content>
            </Dialog.Portal>
          </Dialog.Root>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

/** The heading of a table's column of row actions: named for screen readers, blank on the screen. */
export function ActionsHeading() {
  const { t } = useTranslation();
  return (
    <th scope="col">
      <span className="sr-only">{t("common.actions")}</span>
    </th>
  );
}

/** A form's Cancel and Save; Save submits it, and is held while `disabled`. */
export function CancelSave({ onCancel, disabled }: { onCancel: () => void; disabled: boolean }) {
  const { t } = useTranslation();
  return (
    <div className="dialog-actions">
      <button type="button" onClick={onCancel}>
        {t("common.cancel")}
      </button>
      <button type="submit" className="primary" disabled={disabled}>
        {t("common.save")}
      </button>
    </div>
  );
}

/** The guarded dialog that adds an item or edits one: `editing` is "new", the item, or null while it is closed;
 * `form` is given the item, none for a new one. */
export function EditorModal<T>({
  editing,
  onClose,
  addTitle,
  editTitle,
  wide = true,
  form,
}: {
  editing: "new" | T | null;
  onClose: () => void;
  addTitle: string;
  editTitle: string;
  wide?: boolean;
  form: (existing: T | undefined) => ReactNode;
}) {
  return (
    <Modal guard open={editing !== null} onOpenChange={(open) => !open && onClose()} title={editing === "new" ? addTitle : editTitle} wide={wide}>
      {editing !== null ? form(editing === "new" ? undefined : editing) : null}
    </Modal>
  );
}

/** The name a person knows a field by: its label, else its accessible name. */
function fieldName(element: HTMLElement): string | null {
  const labelled = (element as HTMLInputElement).labels?.[0]?.textContent?.trim();
  if (labelled) return labelled;
  const named = element.closest("[aria-label]:not(form):not([role=dialog])")?.getAttribute("aria-label");
  return named?.trim() || null;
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
        <button key={app} type="button" role="radio" aria-checked={app === value} tabIndex={app === value ? 0 : -1} className={app === value ? "tab active" : "tab"} data-text={names[app]} onClick={() => onChange(app)}>
          {names[app]}
        </button>
      ))}
    </div>
  );
}

// One Tab stop for a card of many controls: Tab reaches the card once, on its main action, and the arrow keys
// move among all its controls, as in a toolbar. Nothing is hidden: a screen reader's own reading reaches every
// control, and a click works as before; only the order of Tab changes. Between the cards of a list, the arrow keys
// move up and down.
import { useCallback, useEffect, useRef, type FocusEvent, type KeyboardEvent, type LiHTMLAttributes } from "react";

const CONTROLS = "button:not(:disabled), [href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [role=switch]:not([disabled])";

function controlsOf(group: HTMLElement): HTMLElement[] {
  return [...group.querySelectorAll<HTMLElement>(CONTROLS)].filter((control) => !control.closest("[hidden]"));
}

/**
 * The props of a group whose controls take one Tab stop: at first the control `entry` selects (else the first),
 * then the one last focused. Left and Right move to the previous and the next (round), Home and End to the first
 * and the last; a text field keeps its own arrows.
 */
export function useRovingFocus<T extends HTMLElement>(entry = "[data-main]") {
  const ref = useRef<T>(null);
  const last = useRef<HTMLElement | null>(null);
  // Controls come and go as the card changes (a check that ends, a key shown): each new one is put in order.
  const order = useCallback(() => {
    const group = ref.current;
    if (!group) return;
    const controls = controlsOf(group);
    const stop = last.current && controls.includes(last.current) ? last.current : (group.querySelector<HTMLElement>(entry) ?? controls[0]);
    for (const control of controls) control.tabIndex = control === stop ? 0 : -1;
  }, [entry]);
  useEffect(() => {
    const group = ref.current;
    if (!group) return;
    order();
    const watch = new MutationObserver(order);
    watch.observe(group, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled", "hidden"] });
    return () => watch.disconnect();
  }, [order]);
  function onFocus(event: FocusEvent<T>) {
    const group = ref.current;
    if (!group || !controlsOf(group).includes(event.target)) return;
    last.current = event.target;
    order();
  }
  function onKeyDown(event: KeyboardEvent<T>) {
    const group = ref.current;
    const target = event.target as HTMLElement;
    if (!group || event.altKey || event.ctrlKey || event.metaKey || target.matches("input, textarea, select")) return;
    const controls = controlsOf(group);
    const at = controls.indexOf(target);
    if (at < 0) return;
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: controls.length - 1 }[event.key];
    if (to === undefined) return;
    event.preventDefault();
    controls[(to + controls.length) % controls.length].focus();
  }
  return { ref, onFocus, onKeyDown };
}

/** The control a card is entered on: the one it was left on, else its main one. */
function stopOf(card: Element): HTMLElement | null {
  return card.querySelector<HTMLElement>("[tabindex='0']") ?? card.querySelector<HTMLElement>("[data-main]") ?? controlsOf(card as HTMLElement)[0] ?? null;
}

/**
 * A card of a list whose controls take one Tab stop, entered on the control marked `data-main`. Down and Up move to
 * the card below and above, Ctrl+Home and Ctrl+End to the list's first and last card (Home and End stay the card's
 * own), so that a long list is crossed without a Tab for each card.
 */
export function CardItem(props: LiHTMLAttributes<HTMLLIElement>) {
  const roving = useRovingFocus<HTMLLIElement>();
  function onKeyDown(event: KeyboardEvent<HTMLLIElement>) {
    const card = roving.ref.current;
    const target = event.target as HTMLElement;
    const list = card?.parentElement;
    if (card && list && !event.altKey && !event.metaKey && !target.matches("input, textarea, select")) {
      const cards = [...list.children].filter((item) => item instanceof HTMLLIElement && !item.hidden);
      const at = cards.indexOf(card);
      const to = event.ctrlKey ? { Home: 0, End: cards.length - 1 }[event.key] : { ArrowDown: at + 1, ArrowUp: at - 1 }[event.key];
      if (to !== undefined) {
        event.preventDefault();
        const next = cards[Math.max(0, Math.min(cards.length - 1, to))];
        if (next) stopOf(next)?.focus();
        return;
      }
    }
    roving.onKeyDown(event);
  }
  return <li {...props} ref={roving.ref} onFocus={roving.onFocus} onKeyDown={onKeyDown} />;
}

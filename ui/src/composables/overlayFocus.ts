import { nextTick, onBeforeUnmount, onMounted, type Ref } from 'vue'

// The component kit's overlays (kept, hidden, once closed), the page's own dialogs (their backdrop
// is "<name>-overlay") and the context menu.
const OVERLAYS = '.el-overlay, [data-testid$="-overlay"], [data-testid="context-menu"]'

// A dialog on its way out, its fade still running, covers the page no more: a terminal that
// connects from it then takes the keyboard.
function closing(overlay: HTMLElement): boolean {
  return [...overlay.classList].some((name) => name.endsWith('-leave-active')) || overlay.querySelector('.is-closing') !== null
}

/** Whether a dialog, message box or menu covers the page. */
export function overlayOpen(): boolean {
  return [...document.querySelectorAll<HTMLElement>(OVERLAYS)].some((el) => el.style.display !== 'none' && !closing(el))
}

const FIELDS = 'input:not([type="hidden"]):not([disabled]):not([readonly]), textarea:not([disabled]), select:not([disabled])'

/** Focuses the first field of a form inside `root` that is shown; answers whether there was one. */
export function focusFirstField(root: HTMLElement): boolean {
  const field = [...root.querySelectorAll<HTMLElement>(FIELDS)].find((el) => el.getClientRects().length > 0)
  field?.focus()
  return !!field && document.activeElement === field
}

/** The first field of `root`, else `root` itself, which becomes focusable for it. */
export function takeFocus(root: HTMLElement): void {
  if (focusFirstField(root)) return
  if (!root.hasAttribute('tabindex')) root.setAttribute('tabindex', '-1')
  root.focus({ preventScroll: true })
}

/**
 * For a dialog or menu that exists only while it is open: it takes the keyboard when it opens,
 * so nothing typed meanwhile reaches what had it (a terminal), and gives it back when it closes.
 * The keyboard is left where it is when it has moved on meanwhile (to a field the dialog's action
 * opened, or to what a click outside it chose).
 */
export function useFocusWhileOpen(root: Ref<HTMLElement | undefined>): void {
  let before: HTMLElement | null = null
  onMounted(() => {
    before = document.activeElement instanceof HTMLElement ? document.activeElement : null
    void nextTick(() => {
      if (root.value) takeFocus(root.value)
    })
  })
  onBeforeUnmount(() => {
    const now = document.activeElement
    const stayed = !now || now === document.body || !!root.value?.contains(now)
    if (stayed && before?.isConnected && before.getClientRects().length > 0) before.focus({ preventScroll: true })
    before = null
  })
}

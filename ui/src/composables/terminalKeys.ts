import { isTabSwitch } from './useKeyboardShortcuts'
import { overlayOpen } from './overlayFocus'

/** Ctrl+Shift+C and Ctrl+Shift+V: a Linux terminal's copy and paste, which leave Ctrl+C to the shell. */
export function clipboardKey(event: KeyboardEvent): 'copy' | 'paste' | null {
  if (!event.ctrlKey || !event.shiftKey || event.altKey || event.metaKey) return null
  if (event.code === 'KeyC') return 'copy'
  if (event.code === 'KeyV') return 'paste'
  return null
}

/** Ctrl+Shift+I and Ctrl+Shift+S: the native menu's AI and SFTP panels, on any keyboard layout as the menu's are. */
function isPanelKey(event: KeyboardEvent): boolean {
  if (!event.ctrlKey || !event.shiftKey || event.altKey || event.metaKey) return false
  return event.code === 'KeyI' || event.code === 'KeyS'
}

/**
 * Ctrl+/: 0x1f, as xterm and VTE send it (readline's and Emacs's undo), which the widget has no code
 * for. Matched by the character, so Ctrl with the key that types "/" on the layout sends it.
 */
function isUnitSeparatorKey(event: KeyboardEvent): boolean {
  return event.ctrlKey && !event.altKey && !event.metaKey && event.key === '/'
}
const UNIT_SEPARATOR = '\x1f'

/** The filter, and what the terminal calls when it gets the keyboard. */
export interface TerminalKeyFilter {
  (event: KeyboardEvent): boolean
  /** A key that is down when the terminal gets the keyboard went down elsewhere. */
  focused(): void
}

/**
 * Decides which key presses the terminal widget turns into input (true) and which it leaves
 * alone (false). Every Ctrl combination is the terminal's (Ctrl+W, Ctrl+N, Ctrl+\ and the rest are
 * what shells and editors read), except those no shell reads that stay with the window: moving
 * between tabs, the menu's panel keys, and copy and paste. A Ctrl combination the terminal keeps is
 * stopped here, also when the widget has no code to send for it (Ctrl+comma): it neither reaches the
 * page's shortcuts nor comes back to the window's menu. Ctrl+Shift+C copies the selection;
 * Ctrl+Shift+V is the web view's own paste, which reaches the widget as a paste event and so goes
 * the typing way, bracketed when the shell asked for it. While a dialog or menu covers the page the
 * terminal takes no key at all: what is typed there is not the shell's. Nor does it take the rest
 * of a key that went down elsewhere: Escape closes a dialog on its way down and the keyboard comes
 * back here before the press is over, so its keypress, which the web view sends to what has the
 * focus then, reached the shell as ESC. A press whose release went elsewhere (Ctrl+2 moves the
 * keyboard to another tab on its way down) is over once the keyboard comes back. What the widget
 * has no code for but a terminal sends (Ctrl+/) goes out through `send`, as typed input.
 */
export function terminalKeyFilter(copySelection: () => void, send: (data: string) => void): TerminalKeyFilter {
  let wentDownHere = false
  const filter = (event: KeyboardEvent): boolean => {
    if (event.type === 'keydown') wentDownHere = true
    else if (!wentDownHere) {
      if (event.type === 'keypress') event.preventDefault()
      return false
    }
    if (event.type === 'keyup') wentDownHere = false
    if (overlayOpen()) return false
    if (isTabSwitch(event) || isPanelKey(event)) return false
    const key = clipboardKey(event)
    if (key) {
      if (key === 'copy' && event.type === 'keydown') {
        event.preventDefault()
        copySelection()
      }
      return false
    }
    if (event.ctrlKey && event.type === 'keydown') {
      event.preventDefault()
      event.stopPropagation()
    }
    if (isUnitSeparatorKey(event)) {
      if (event.type === 'keydown') send(UNIT_SEPARATOR)
      return false
    }
    return true
  }
  return Object.assign(filter, {
    focused: () => {
      wentDownHere = false
    },
  })
}

/** Puts a text on the clipboard as plain text; a key press lets the page write it. */
export function copyText(text: string): void {
  navigator.clipboard?.writeText(text).catch((err) => console.error('Failed to copy to the clipboard:', err))
}

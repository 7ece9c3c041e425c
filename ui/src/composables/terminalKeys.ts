import { isShortcut } from './useKeyboardShortcuts'

/** Ctrl+Shift+C and Ctrl+Shift+V: a Linux terminal's copy and paste, which leave Ctrl+C to the shell. */
export function clipboardKey(event: KeyboardEvent): 'copy' | 'paste' | null {
  if (!event.ctrlKey || !event.shiftKey || event.altKey || event.metaKey) return null
  if (event.code === 'KeyC') return 'copy'
  if (event.code === 'KeyV') return 'paste'
  return null
}

/**
 * Decides which key presses the terminal widget turns into input (true) and which it leaves
 * alone (false). The page's shortcuts go on to the window's listener whatever has the focus.
 * Ctrl+Shift+C copies the selection; Ctrl+Shift+V is the web view's own paste, which reaches the
 * widget as a paste event and so goes the typing way, bracketed when the shell asked for it.
 * Every other key, Ctrl+C included, is the widget's and reaches the shell unchanged.
 */
export function terminalKeyFilter(copySelection: () => void): (event: KeyboardEvent) => boolean {
  return (event) => {
    if (isShortcut(event)) return false
    const key = clipboardKey(event)
    if (!key) return true
    if (key === 'copy' && event.type === 'keydown') {
      event.preventDefault()
      copySelection()
    }
    return false
  }
}

/** Puts a text on the clipboard as plain text; a key press lets the page write it. */
export function copyText(text: string): void {
  navigator.clipboard?.writeText(text).catch((err) => console.error('Failed to copy to the clipboard:', err))
}

import { onMounted, onUnmounted } from 'vue'
import { overlayOpen } from './overlayFocus'

/** What the shortcuts need of the open terminal tabs, in strip order. */
export interface TabNavigation {
  tabs(): ReadonlyArray<{ sessionId: string }>
  activeSessionId(): string | null
  setActive(sessionId: string): void
  disconnect(sessionId: string): unknown
}

export interface ShortcutActions {
  toggleSidebar(): void
  openNewConnection(): void
  openSettings(): void
  tabs: TabNavigation
}

function moveTab(nav: TabNavigation, step: 1 | -1): void {
  const tabs = nav.tabs()
  if (tabs.length <= 1) return
  const current = tabs.findIndex((tab) => tab.sessionId === nav.activeSessionId())
  nav.setActive(tabs[(current + step + tabs.length) % tabs.length].sessionId)
}

const isTabNumber = (key: string) => key.length === 1 && key >= '1' && key <= '9'

// WebKitGTK reports Shift+Tab (the keyboard's ISO_Left_Tab) with the key value "Unidentified".
const keyOf = (event: KeyboardEvent) => (event.key === 'Unidentified' && event.code === 'Tab' ? 'Tab' : event.key)

/**
 * Whether a key press is one of the page's shortcuts. Key values are compared
 * with case, so Shift+N ("N") is none.
 */
export function isShortcut(event: KeyboardEvent): boolean {
  if (!event.ctrlKey && !event.metaKey) return false
  const key = keyOf(event)
  return key === '\\' || key === 'n' || key === ',' || key === 'w' || isTabSwitch(event)
}

/** Ctrl+Tab, Ctrl+Shift+Tab and Ctrl+1 to Ctrl+9: the shortcuts that move between tabs. */
export function isTabSwitch(event: KeyboardEvent): boolean {
  if (!event.ctrlKey && !event.metaKey) return false
  const key = keyOf(event)
  return key === 'Tab' || isTabNumber(key)
}

/** Runs the action of a Ctrl/Cmd combination; answers whether the key was a shortcut. */
export function runShortcut(event: KeyboardEvent, actions: ShortcutActions): boolean {
  if (!isShortcut(event)) return false
  const key = keyOf(event)
  const nav = actions.tabs
  // One dialog at a time from the keyboard: over an open one (the credential check, a confirmation,
  // settings) these would stack another on top. Still taken, so the menu does not open it either.
  if ((key === 'n' || key === ',') && overlayOpen()) return true
  if (key === '\\') actions.toggleSidebar()
  else if (key === 'n') actions.openNewConnection()
  else if (key === ',') actions.openSettings()
  else if (key === 'w') {
    const active = nav.activeSessionId()
    if (active) void nav.disconnect(active)
  } else if (key === 'Tab') moveTab(nav, event.shiftKey ? -1 : 1)
  else {
    const tab = nav.tabs()[Number(key) - 1]
    if (tab) nav.setActive(tab.sessionId)
  }
  return true
}

/** The page's keyboard shortcuts, listening on the window while the caller is mounted. */
export function useKeyboardShortcuts(actions: ShortcutActions): void {
  const onKeyDown = (event: KeyboardEvent) => {
    // Cancelled even when there is nothing to act on, so the web view never
    // handles the combination itself.
    if (runShortcut(event, actions)) event.preventDefault()
  }
  onMounted(() => window.addEventListener('keydown', onKeyDown))
  onUnmounted(() => window.removeEventListener('keydown', onKeyDown))
}

export const SHORTCUT_ROWS = [
  { suffix: '+N', action: 'keybindings.newConnection' },
  { suffix: '+,', action: 'keybindings.openSettings' },
  { suffix: '+\\', action: 'keybindings.toggleSidebar' },
  { suffix: '+Shift+I', action: 'keybindings.toggleAi' },
  { suffix: '+W', action: 'keybindings.closeTab' },
  { suffix: '+Tab', action: 'keybindings.nextTab' },
  { suffix: '+Shift+Tab', action: 'keybindings.prevTab' },
  { suffix: '+1~9', action: 'keybindings.goToTab' },
] as const

import { invokeCommand } from '../bridge'

// Control characters that could act on the terminal or the remote shell on
// their own: C0 controls except tab, DEL, and the 8-bit C1 controls.
const TERMINAL_CONTROLS = /[\u0000-\u0008\u000b-\u001f\u007f\u0080-\u009f]/g

/**
 * The bytes to type for a command suggested by an AI provider, or null when
 * it must not be typed. Outer white space goes; a command spanning several
 * lines is refused, since every line break would run a line the user never
 * confirmed. No line feed is added: the command waits at the prompt for the
 * user's Enter.
 */
export function commandInputBytes(text: string): number[] | null {
  const command = text.trim()
  if (/[\r\n\u2028\u2029]/.test(command)) return null
  const clean = command.replace(TERMINAL_CONTROLS, '')
  if (clean === '') return null
  return Array.from(new TextEncoder().encode(clean))
}

/** Types the command into the session's terminal; a failure is ignored. */
export function insertCommand(activeSessionId: string | null, text: string): void {
  // A tab whose connection is still being made has a placeholder id.
  if (!activeSessionId || activeSessionId.startsWith('connecting-')) return
  const data = commandInputBytes(text)
  if (!data) return
  invokeCommand('ssh_write', { sessionId: activeSessionId, data }).catch(() => {})
}

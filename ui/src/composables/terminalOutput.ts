// How a session's output goes into its terminal widget. The widget parses what it is handed on
// later turns of the page's event loop, and throws away what arrives while it is tens of MiB
// behind. So while it is more than a few MiB behind, the output listener holds the session back:
// the backend then leaves that session's channel unread and the server waits, so no output is ever
// lost however slow the page is, while other sessions' output and every other event keep coming.
// What was already on its way when the hold began still arrives and is handed over.

/** Bytes handed to the widget and not yet parsed above which the session's output is held back. */
export const HOLD_ABOVE_BYTES = 4 * 1024 * 1024
/** Held output flows again once the widget is no more than this behind. */
export const RESUME_BELOW_BYTES = 1024 * 1024

/** The widget's side: `parsed` is called once `data` has been taken into its buffer. */
export type WidgetWrite = (data: Uint8Array, parsed: () => void) => void

export interface TerminalOutput {
  /** Hands bytes to the widget; answers a promise (that holds the session back) while it is behind. */
  push(bytes: Uint8Array): Promise<void> | undefined
  /** Bytes handed over and not yet parsed. */
  readonly behind: number
  /** The widget is going away: what it never parses must not hold the session back. */
  dispose(): void
}

export function createTerminalOutput(write: WidgetWrite): TerminalOutput {
  let behind = 0
  let held: Promise<void> | null = null
  let resume: (() => void) | null = null
  let disposed = false

  const release = () => {
    const r = resume
    held = null
    resume = null
    r?.()
  }

  return {
    push(bytes) {
      if (disposed) return undefined
      behind += bytes.length
      write(bytes, () => {
        behind -= bytes.length
        if (held && behind <= RESUME_BELOW_BYTES) release()
      })
      if (behind <= HOLD_ABOVE_BYTES) return undefined
      if (!held) held = new Promise((r) => (resume = r))
      return held
    },
    get behind() {
      return behind
    },
    dispose() {
      disposed = true
      release()
    },
  }
}

// How output reaches the terminal widget while it is behind. The widget parses what it holds in
// slices of about 12 ms and draws a frame between slices; fed the session's events as they come
// (a few KiB each), a flood costs a frame per slice, and drawing a frame (the rows' layout and
// text shaping, or the GPU add-on's draw on a software rasteriser) costs more than the slice's
// parse. So only one write is in the widget at a time: what arrives meanwhile waits here and goes
// in as one write once that one is parsed. A slice then parses a whole write and the frames
// between them drop to a few per MiB. Output that finds the widget idle (a keystroke's echo)
// goes in at once.
//
// The next write goes in on a later turn of the event loop, not from the callback that reports
// the last one parsed: the widget keeps parsing what it is handed within the same task until
// 12 ms have passed, so a flood ran in tasks of two writes and more, and a command's answer that
// arrived meanwhile waited behind two or three of them. One write per task lets it in between.

import type { WidgetWrite } from './terminalOutput'

/** The most bytes joined into one write: the longest the page's event loop is held by one parse. */
export const MAX_JOINED_BYTES = 256 * 1024

/**
 * A new widget's first output goes in smaller writes, large events cut: until the script engine
 * has compiled the widget's parser and the scrollback's rows exist, a 256 KiB write took 33–59 ms
 * (6 ms later on), and a command's answer waited behind it.
 */
export const WARM_UP = { bytes: 1024 * 1024, writeBytes: 64 * 1024 }
const NO_WARM_UP = { bytes: 0, writeBytes: 0 }

// A message the page posts to itself is a task of its own that no timer clamp holds back (a timer
// nested in timers waits 4 ms each). A message port's message did the same at more cost to WebKit
// per write: with compositing on, the flood went a tenth slower.
const NEXT_TURN = 'pelorn:next-turn'
const dueNextTurn: (() => void)[] = []
let listening = false

/** Runs `fn` on a later turn of the page's event loop, after what is already waiting. */
function onNextTurn(fn: () => void): void {
  if (!listening) {
    listening = true
    window.addEventListener('message', (event) => {
      if (event.source !== window || event.data !== NEXT_TURN) return
      event.stopImmediatePropagation()
      dueNextTurn.shift()?.()
    })
  }
  dueNextTurn.push(fn)
  window.postMessage(NEXT_TURN, '*')
}

/**
 * `behind` hears true when a joined write of at least half the limit goes in (output comes faster
 * than the widget parses it: a flood, not an echo or a screenful) and false once all is parsed.
 */
export function joinedWrites(
  write: WidgetWrite,
  maxBytes = MAX_JOINED_BYTES,
  behind: (flooding: boolean) => void = () => {},
  later: (fn: () => void) => void = onNextTurn,
  warmUp: { bytes: number; writeBytes: number } = NO_WARM_UP,
): WidgetWrite {
  let flooding = false
  let warming = warmUp.bytes
  const waiting: Uint8Array[] = []
  const waitingParsed: (() => void)[] = []
  let busy = false
  // Joined writes are copied into one buffer, used again for each: the widget is done with a write
  // once it reports it parsed, and a flood then makes no garbage of its own. Let go when idle.
  let scratch: Uint8Array | null = null

  const next = () => {
    if (!waiting.length) {
      busy = false
      scratch = null
      if (flooding) {
        flooding = false
        behind(false)
      }
      return
    }
    const limit = warming > 0 ? Math.min(maxBytes, warmUp.writeBytes) : maxBytes
    let count = 0
    let bytes = 0
    if (waiting[0].length > limit && limit < maxBytes) {
      // Its head goes now; the rest, with the event's own callback, stays first in line.
      waiting.unshift(waiting[0].subarray(0, limit))
      waiting[1] = waiting[1].subarray(limit)
      waitingParsed.unshift(() => {})
    }
    while (count < waiting.length && (count === 0 || bytes + waiting[count].length <= limit)) {
      bytes += waiting[count].length
      count++
    }
    warming -= bytes
    const parts = waiting.splice(0, count)
    const parsed = waitingParsed.splice(0, count)
    let data = parts[0]
    if (count > 1) {
      if (!scratch || scratch.length < bytes) scratch = new Uint8Array(Math.max(bytes, maxBytes))
      data = scratch.subarray(0, bytes)
      let at = 0
      for (const part of parts) {
        data.set(part, at)
        at += part.length
      }
    }
    busy = true
    if (!flooding && bytes >= limit / 2) {
      flooding = true
      behind(true)
    }
    write(data, () => {
      for (const done of parsed) done()
      if (waiting.length) later(next)
      else next()
    })
  }

  return (data, parsed) => {
    waiting.push(data)
    waitingParsed.push(parsed)
    if (!busy) next()
  }
}

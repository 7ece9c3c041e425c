// Frames of a terminal that floods. The widget draws a frame after each write it parses, and a
// frame (the rows' layout and text shaping, or the GPU add-on's draw on a software rasteriser)
// takes the same thread the parse needs: a 64 MiB flood asked for about 200 of them. So while the
// output comes faster than the widget parses it, it draws a few frames a second (about 40 for the
// same flood), and the moment all is parsed it draws again at once, so the screen never stays
// behind the output.
//
// The widget has no public switch for this. Its render service already skips frames while the
// terminal is out of sight (an intersection observer sets its pause flag; skipped frames are
// drawn in full when it shows again), and that same flag is what is held here, layered over the
// observer's own value so neither undoes the other.
//
// The widget also asks to redraw its selection on every frame in which the buffer scrolled, and its
// DOM renderer answers by building every row anew, paused or not: in a flood with nothing selected
// that was the rows' layout and text shaping ten times a second, a third of the page's time. With
// nothing selected before or after there is nothing to redraw (the rows a scroll changes are drawn
// by the refresh it asks for), so such a request goes no further.
//
// Its scroll area (the scrollbar's size and place) followed the buffer on every line that scrolled,
// about a tenth of the page's time in a flood; while the frames are held it follows them instead.

import type { Terminal } from '@xterm/xterm'

/** How often a terminal far behind its output draws a frame. */
export const BEHIND_FRAME_MS = 250

interface RenderService {
  _isPaused: boolean
  _needsFullRefresh: boolean
  refreshRows(start: number, end: number): void
  handleSelectionChanged(start: unknown, end: unknown, columnSelectMode: boolean): void
}

interface Viewport {
  _sync(ydisp?: number): void
}

export interface FramePacing {
  /** The terminal is far behind its output (true), or has parsed all of it (false). */
  behind(behind: boolean): void
  dispose(): void
}

/** The frame pacing of a terminal, or null when the widget has no such service. */
export function framePacing(term: Terminal): FramePacing | null {
  const core = (term as unknown as { _core?: { _renderService?: RenderService; _viewport?: Viewport } })._core
  const service = core?._renderService
  if (!service || typeof service.refreshRows !== 'function' || typeof service._isPaused !== 'boolean') return null

  let outOfSight = service._isPaused
  let held = false
  Object.defineProperty(service, '_isPaused', {
    get: () => outOfSight || held,
    set: (value: boolean) => {
      outOfSight = value
    },
    configurable: true,
  })

  if (typeof service.handleSelectionChanged === 'function') {
    const redrawSelection = service.handleSelectionChanged.bind(service)
    let selected = true // unknown until the first request, which goes through
    service.handleSelectionChanged = (start, end, columnSelectMode) => {
      const now = !!start && !!end
      if (!now && !selected) return
      selected = now
      redrawSelection(start, end, columnSelectMode)
    }
  }

  let syncDue = false
  const viewport = core?._viewport
  const syncScrollArea = typeof viewport?._sync === 'function' ? viewport._sync.bind(viewport) : null
  if (viewport && syncScrollArea) {
    viewport._sync = (ydisp?: number) => {
      if (held) syncDue = true
      else syncScrollArea(ydisp)
    }
  }
  const syncIfDue = () => {
    if (!syncDue) return
    syncDue = false
    syncScrollArea?.()
  }

  const drawAll = () => service.refreshRows(0, term.rows - 1)
  let timer: ReturnType<typeof setInterval> | null = null
  const frame = () => {
    held = false
    syncIfDue()
    drawAll() // out of sight, this only notes that a full frame is due
    held = true
  }

  const stop = () => {
    if (timer) clearInterval(timer)
    timer = null
    held = false
    syncIfDue()
  }

  return {
    behind(behind) {
      if (behind && !timer) {
        held = true
        timer = setInterval(frame, BEHIND_FRAME_MS)
      } else if (!behind && timer) {
        stop()
        if (!outOfSight) {
          service._needsFullRefresh = false
          drawAll()
        }
      }
    },
    dispose: stop,
  }
}

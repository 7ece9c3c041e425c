import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Terminal } from '@xterm/xterm'
import { BEHIND_FRAME_MS, framePacing } from './framePacing'

// The widget's render service as far as pacing touches it: a refresh while paused only notes that
// a full frame is due; otherwise it draws.
function fakeTerminal(rows = 24) {
  const draws: [number, number][] = []
  const selections: unknown[][] = []
  const service = {
    _isPaused: false,
    _needsFullRefresh: false,
    refreshRows(start: number, end: number) {
      if (this._isPaused) {
        this._needsFullRefresh = true
        return
      }
      draws.push([start, end])
    },
    handleSelectionChanged(start: unknown, end: unknown, columnSelectMode: boolean) {
      selections.push([start, end, columnSelectMode])
    },
    // What the widget's intersection observer does when the terminal leaves or enters the view.
    seen(visible: boolean) {
      this._isPaused = !visible
      if (visible && this._needsFullRefresh) {
        this.refreshRows(0, rows - 1)
        this._needsFullRefresh = false
      }
    },
  }
  // The scroll area, synced on each line that scrolls.
  const syncs: (number | undefined)[] = []
  const viewport = {
    _sync(ydisp?: number) {
      syncs.push(ydisp)
    },
  }
  const term = { rows, _core: { _renderService: service, _viewport: viewport } } as unknown as Terminal
  return { term, service, draws, selections, viewport, syncs }
}

describe('frame pacing of a terminal far behind', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('draws a few frames a second while behind and in full at once when caught up', () => {
    const { term, service, draws } = fakeTerminal()
    const pacing = framePacing(term)!

    service.refreshRows(3, 3)
    expect(draws).toEqual([[3, 3]])

    pacing.behind(true)
    service.refreshRows(0, 5)
    vi.advanceTimersByTime(BEHIND_FRAME_MS - 1)
    expect(draws).toEqual([[3, 3]])
    vi.advanceTimersByTime(1)
    expect(draws).toEqual([[3, 3], [0, 23]])
    vi.advanceTimersByTime(BEHIND_FRAME_MS * 2)
    expect(draws.length).toBe(4)

    pacing.behind(false)
    expect(draws.at(-1)).toEqual([0, 23])
    expect(draws.length).toBe(5)
    vi.advanceTimersByTime(BEHIND_FRAME_MS * 4)
    expect(draws.length).toBe(5)
    service.refreshRows(7, 7)
    expect(draws.at(-1)).toEqual([7, 7])
  })

  it('keeps out of the way of the out-of-sight pause, and an unseen flood is drawn when the terminal shows', () => {
    const { term, service, draws } = fakeTerminal()
    const pacing = framePacing(term)!

    service.seen(false)
    pacing.behind(true)
    vi.advanceTimersByTime(BEHIND_FRAME_MS * 3)
    pacing.behind(false)
    // Caught up out of sight: nothing drawn, the full frame stays due.
    expect(draws).toEqual([])
    expect(service._isPaused).toBe(true)
    service.seen(true)
    expect(draws).toEqual([[0, 23]])

    // Shown while still behind: the pacing holds on until it has caught up.
    service.seen(false)
    pacing.behind(true)
    service.seen(true)
    service.refreshRows(0, 1)
    expect(draws.length).toBe(1)
    pacing.behind(false)
    expect(draws.length).toBe(2)
    expect(service._isPaused).toBe(false)
  })

  it('syncs the scroll area with the frames while they are held, and at once otherwise', () => {
    const { term, viewport, syncs } = fakeTerminal()
    const pacing = framePacing(term)!
    viewport._sync(4)
    expect(syncs).toEqual([4])

    pacing.behind(true)
    for (let i = 0; i < 100; i++) viewport._sync()
    expect(syncs).toEqual([4])
    vi.advanceTimersByTime(BEHIND_FRAME_MS)
    expect(syncs).toEqual([4, undefined])
    vi.advanceTimersByTime(BEHIND_FRAME_MS) // nothing scrolled since
    expect(syncs.length).toBe(2)
    viewport._sync()
    pacing.behind(false)
    expect(syncs.length).toBe(3)
    viewport._sync(7)
    expect(syncs).toEqual([4, undefined, undefined, 7])
  })

  it('passes on selection redraws only while something is or was selected', () => {
    const { term, service, selections } = fakeTerminal()
    framePacing(term)
    // What the widget asks on each frame that scrolled, with nothing selected.
    for (let i = 0; i < 5; i++) service.handleSelectionChanged(undefined, undefined, false)
    expect(selections).toEqual([[undefined, undefined, false]])
    service.handleSelectionChanged([0, 2], undefined, false) // a selection begun, not yet made
    expect(selections.length).toBe(1)
    service.handleSelectionChanged([0, 2], [5, 3], false)
    service.handleSelectionChanged([0, 1], [5, 2], false) // scrolled with the selection
    service.handleSelectionChanged(undefined, undefined, false) // cleared
    service.handleSelectionChanged(undefined, undefined, false)
    expect(selections).toEqual([
      [undefined, undefined, false],
      [[0, 2], [5, 3], false],
      [[0, 1], [5, 2], false],
      [undefined, undefined, false],
    ])
  })

  it('stops its frames when the terminal goes away', () => {
    const { term, draws } = fakeTerminal()
    const pacing = framePacing(term)!
    pacing.behind(true)
    pacing.dispose()
    vi.advanceTimersByTime(BEHIND_FRAME_MS * 4)
    expect(draws).toEqual([])
  })
})

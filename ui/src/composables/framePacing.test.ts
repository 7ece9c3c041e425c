import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Terminal } from '@xterm/xterm'
import { BEHIND_FRAME_MS, framePacing } from './framePacing'

// The widget's render service as far as pacing touches it: a refresh while paused only notes that
// a full frame is due; otherwise it draws.
function fakeTerminal(rows = 24) {
  const draws: [number, number][] = []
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
    // What the widget's intersection observer does when the terminal leaves or enters the view.
    seen(visible: boolean) {
      this._isPaused = !visible
      if (visible && this._needsFullRefresh) {
        this.refreshRows(0, rows - 1)
        this._needsFullRefresh = false
      }
    },
  }
  const term = { rows, _core: { _renderService: service } } as unknown as Terminal
  return { term, service, draws }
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

  it('stops its frames when the terminal goes away', () => {
    const { term, draws } = fakeTerminal()
    const pacing = framePacing(term)!
    pacing.behind(true)
    pacing.dispose()
    vi.advanceTimersByTime(BEHIND_FRAME_MS * 4)
    expect(draws).toEqual([])
  })
})

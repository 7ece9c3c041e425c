import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick } from 'vue'
import { DIMENSIONS_KEY, usePanelSizes, type ResizeTarget } from './usePanelSizes'

function fakeStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial))
  return {
    getItem: vi.fn((key: string) => items.get(key) ?? null),
    setItem: vi.fn((key: string, value: string) => void items.set(key, value)),
  } as unknown as Storage & { setItem: ReturnType<typeof vi.fn> }
}

function mouse(type: string, clientX: number, clientY: number) {
  return new MouseEvent(type, { clientX, clientY, cancelable: true })
}

// Presses on a handle at (500, 500), moves through the given offsets, releases.
async function drag(sizes: ReturnType<typeof usePanelSizes>, target: ResizeTarget, moves: [number, number][]) {
  const down = mouse('mousedown', 500, 500)
  sizes.startResize(target, down)
  expect(down.defaultPrevented).toBe(true)
  for (const [dx, dy] of moves) window.dispatchEvent(mouse('mousemove', 500 + dx, 500 + dy))
  window.dispatchEvent(mouse('mouseup', 0, 0))
  await nextTick()
}

describe('panel sizes', () => {
  let scope: ReturnType<typeof effectScope>
  beforeEach(() => {
    vi.useFakeTimers()
    scope = effectScope()
  })
  afterEach(() => {
    scope.stop()
    vi.useRealTimers()
  })

  it.each([
    ['sidebar', [[400, 0]], 480, 256],
    ['sidebar', [[-400, 0]], 160, 256],
    ['sidebar', [[30, 99], [-20, 0]], 220, 256],
    ['sftp', [[0, -50]], 240, 306],
    ['sftp', [[0, 200]], 240, 120],
    ['sftp', [[0, -900]], 240, 600],
  ] as const)('dragging the %s handle by %j gives %i × %i', async (target, moves, width, height) => {
    const sizes = scope.run(() => usePanelSizes(fakeStorage()))!
    await drag(sizes, target, moves as unknown as [number, number][])
    expect([sizes.sidebarWidth.value, sizes.sftpHeight.value]).toEqual([width, height])
    expect(sizes.resizeTarget.value).toBeNull()
  })

  it('stops following the pointer after the release', async () => {
    const sizes = scope.run(() => usePanelSizes(fakeStorage()))!
    await drag(sizes, 'sidebar', [[10, 0]])
    window.dispatchEvent(mouse('mousemove', 900, 0))
    expect(sizes.sidebarWidth.value).toBe(250)
  })

  it('writes both sizes once, 300 ms after the last move', async () => {
    const storage = fakeStorage()
    const sizes = scope.run(() => usePanelSizes(storage))!
    sizes.startResize('sidebar', mouse('mousedown', 0, 0))
    for (let x = 10; x <= 50; x += 10) {
      window.dispatchEvent(mouse('mousemove', x, 0))
      await nextTick()
      vi.advanceTimersByTime(200)
    }
    expect(storage.setItem).not.toHaveBeenCalled()
    vi.advanceTimersByTime(99)
    expect(storage.setItem).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(storage.setItem).toHaveBeenCalledTimes(1)
    expect(storage.setItem).toHaveBeenCalledWith(DIMENSIONS_KEY, '{"sidebarWidth":290,"sftpHeight":256}')
  })

  it.each([
    ['{"sidebarWidth":300,"sftpHeight":400}', 300, 400],
    ['{"sidebarWidth":600,"sftpHeight":50}', 480, 120],
    ['{"sidebarWidth":0,"sftpHeight":"200"}', 240, 256],
    ['{"sftpHeight":null}', 240, 256],
    ['null', 240, 256],
    ['not json', 240, 256],
  ])('restores %s as %i × %i', (stored, width, height) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const sizes = scope.run(() => usePanelSizes(fakeStorage({ [DIMENSIONS_KEY]: stored })))!
    sizes.restore()
    expect([sizes.sidebarWidth.value, sizes.sftpHeight.value]).toEqual([width, height])
  })
})

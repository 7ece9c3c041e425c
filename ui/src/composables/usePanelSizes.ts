import { getCurrentScope, onScopeDispose, ref, watch } from 'vue'

export type ResizeTarget = 'sidebar' | 'sftp'

interface Range {
  min: number
  max: number
}

export const SIDEBAR_WIDTH: Range & { initial: number } = { min: 160, max: 480, initial: 240 }
export const SFTP_HEIGHT: Range & { initial: number } = { min: 120, max: 600, initial: 256 }

export const DIMENSIONS_KEY = 'ui-dimensions'
// Dragging changes a size on every mouse move; storage is written once per pause.
export const DIMENSIONS_WRITE_DELAY_MS = 300

function clamp(value: number, { min, max }: Range): number {
  return Math.max(min, Math.min(max, value))
}

// A stored size that is not a usable number keeps the default; one out of
// range (an older build, a hand edit) is pulled back into it.
function storedSize(value: unknown, range: Range): number | undefined {
  if (typeof value !== 'number' || !Number.isFinite(value) || value === 0) return undefined
  return clamp(value, range)
}

/**
 * The sidebar width and the SFTP panel height: dragged by their handles,
 * restored from local storage and written back after each drag settles.
 */
export function usePanelSizes(storage: Storage = window.localStorage) {
  const sidebarWidth = ref(SIDEBAR_WIDTH.initial)
  const sftpHeight = ref(SFTP_HEIGHT.initial)
  const resizeTarget = ref<ResizeTarget | null>(null)

  let writeTimer: ReturnType<typeof setTimeout> | undefined
  let stopDrag: (() => void) | undefined

  function restore(): void {
    const text = storage.getItem(DIMENSIONS_KEY)
    if (text === null) return
    try {
      const stored = JSON.parse(text) as Record<string, unknown> | null
      sidebarWidth.value = storedSize(stored?.sidebarWidth, SIDEBAR_WIDTH) ?? sidebarWidth.value
      sftpHeight.value = storedSize(stored?.sftpHeight, SFTP_HEIGHT) ?? sftpHeight.value
    } catch (err) {
      console.error('Failed to read stored panel sizes:', err)
    }
  }

  watch([sidebarWidth, sftpHeight], () => {
    clearTimeout(writeTimer)
    writeTimer = setTimeout(() => {
      storage.setItem(
        DIMENSIONS_KEY,
        JSON.stringify({ sidebarWidth: sidebarWidth.value, sftpHeight: sftpHeight.value }),
      )
    }, DIMENSIONS_WRITE_DELAY_MS)
  })

  function startResize(target: ResizeTarget, down: MouseEvent): void {
    down.preventDefault() // no text selection while dragging
    stopDrag?.()
    resizeTarget.value = target
    const startX = down.clientX
    const startY = down.clientY
    const startSize = target === 'sidebar' ? sidebarWidth.value : sftpHeight.value

    const onMove = (move: MouseEvent) => {
      if (target === 'sidebar') {
        sidebarWidth.value = clamp(startSize + (move.clientX - startX), SIDEBAR_WIDTH)
      } else {
        // The handle sits above the panel: moving it up makes the panel taller.
        sftpHeight.value = clamp(startSize - (move.clientY - startY), SFTP_HEIGHT)
      }
    }
    const onUp = () => stopDrag?.()
    stopDrag = () => {
      resizeTarget.value = null
      window.removeEventListener('mousemove', onMove)
      window.removeEventListener('mouseup', onUp)
      stopDrag = undefined
    }
    // On the window, so the drag follows the pointer anywhere.
    window.addEventListener('mousemove', onMove)
    window.addEventListener('mouseup', onUp)
  }

  if (getCurrentScope()) {
    onScopeDispose(() => {
      stopDrag?.()
      clearTimeout(writeTimer)
    })
  }

  return { sidebarWidth, sftpHeight, resizeTarget, restore, startResize }
}

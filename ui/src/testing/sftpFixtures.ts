import { vi } from 'vitest'
import { ElMessage } from 'element-plus'
import type { SftpEntry } from '../stores/sftp'

/** A remote entry as the backend lists it: a plain file of the login user unless told otherwise. */
export function remoteEntry(name: string, extra: Partial<SftpEntry> = {}): SftpEntry {
  return { name, isDir: false, isSymlink: false, size: 0, permissions: 'rw-r--r--', uid: 1000, gid: 1000, mtime: 1, ...extra }
}

/** Every toast shown from now on, as [kind, text]. */
export function captureToasts(): [string, string][] {
  const shown: [string, string][] = []
  for (const kind of ['success', 'info', 'warning', 'error'] as const)
    vi.spyOn(ElMessage, kind).mockImplementation(((text: string) => {
      shown.push([kind, text])
      return { close() {} }
    }) as never)
  return shown
}

/** A drag event carrying `data` by type, as the web view hands it to the page. */
export function dragEvent(type: string, data: Record<string, string> = {}): DragEvent {
  const event = new Event(type, { bubbles: true, cancelable: true }) as DragEvent
  Object.defineProperty(event, 'dataTransfer', {
    value: {
      types: Object.keys(data),
      effectAllowed: 'all',
      dropEffect: 'none',
      getData: (kind: string) => data[kind] ?? '',
      setData(kind: string, value: string) {
        data[kind] = value
        ;(this as { types: string[] }).types = Object.keys(data)
      },
    },
  })
  return event
}

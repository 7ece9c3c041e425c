import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { mountPage } from '../../testing/mountPage'
import { remoteEntry } from '../../testing/sftpFixtures'
import FileInfoDialog from './FileInfoDialog.vue'

function rowsOf(entry: ReturnType<typeof remoteEntry>) {
  const wrapper = mountPage(FileInfoDialog, { props: { visible: true, entry } })
  return {
    wrapper,
    rows: async () => {
      await flushPromises()
      const info = document.querySelector('[data-testid="file-info"]')!
      const cells = [...info.children].map((el) => el.textContent!.trim())
      return Array.from({ length: cells.length / 2 }, (_, i) => [cells[2 * i], cells[2 * i + 1]])
    },
  }
}

describe('file info dialog', () => {
  afterEach(() => {
    document.body.innerHTML = ''
  })

  it('shows every known attribute of an entry', async () => {
    const mtime = 1_700_000_000
    const { wrapper, rows } = rowsOf(
      remoteEntry('notes.txt', { size: 2_097_152, permissions: 'rw-r-----', uid: 1001, gid: 100, mtime }),
    )
    expect(await rows()).toEqual([
      ['Name:', 'notes.txt'],
      ['Type:', 'File'],
      ['Size:', '2 MB'],
      ['Permissions:', 'rw-r-----'],
      ['UID:', '1001'],
      ['GID:', '100'],
      ['Modified:', new Date(mtime * 1000).toLocaleString('en-US')],
      ['Symbolic Link:', 'No'],
    ])
    wrapper.unmount()
  })

  it('leaves out what the server did not send', async () => {
    const { wrapper, rows } = rowsOf(
      remoteEntry('link', { isSymlink: true, permissions: null, uid: null, gid: null, mtime: null }),
    )
    expect(await rows()).toEqual([
      ['Name:', 'link'],
      ['Type:', 'File'],
      ['Size:', '0 B'],
      ['Permissions:', '—'],
      ['Symbolic Link:', 'Yes'],
    ])
    await wrapper.setProps({ entry: remoteEntry('d', { isDir: true, mtime: 0 }) })
    expect((await rows()).filter(([label]) => label === 'Type:' || label === 'Modified:')).toEqual([
      ['Type:', 'Directory'],
      ['Modified:', '—'],
    ])
    ;(document.querySelector('[data-testid="file-info-close"]') as HTMLElement).click()
    expect(wrapper.emitted('close')).toHaveLength(1)
    wrapper.unmount()
  })
})

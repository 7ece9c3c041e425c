import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { answerCommand, callsOf, resetFakeBridge } from '../../testing/fakeBridge'
import { mountPage } from '../../testing/mountPage'
import { captureToasts, dragEvent } from '../../testing/sftpFixtures'
import { useSftpStore } from '../../stores/sftp'
import LocalFilePane from './LocalFilePane.vue'

vi.mock('../../bridge', () => import('../../testing/fakeBridge'))

// A small local tree; any other path fails as a missing folder does.
const TREE: Record<string, { name: string; isDir: boolean; size: number }[]> = {
  '/': [{ name: 'docs', isDir: true, size: 4096 }],
  '/docs': [],
  '/home/me': [
    { name: 'src', isDir: true, size: 4096 },
    { name: 'a.txt', isDir: false, size: 3 },
  ],
  '/home/me/src': [],
  '/home': [{ name: 'me', isDir: true, size: 4096 }],
  '/a/b': [],
}

let mounted: { unmount(): void }[] = []

async function pane(home: () => unknown = () => '/home//me') {
  answerCommand('local_home_dir', home)
  answerCommand('local_list_dir', ({ path }) => {
    const found = TREE[path as string]
    if (!found) throw 'No such file or directory (os error 2)'
    return found
  })
  const wrapper = mountPage(LocalFilePane)
  mounted.push(wrapper)
  await flushPromises()
  const sftp = useSftpStore()
  const crumbs = () => wrapper.findAll('[data-testid="local-crumb"]').map((c) => c.text())
  const names = () => wrapper.findAll('[data-testid="local-name"]').map((n) => n.text())
  const row = (name: string) => wrapper.findAll('[data-testid="local-row"]').find((r) => r.attributes('data-name') === name)!
  const listed = () => callsOf('local_list_dir').map((a) => a.path)
  return { wrapper, sftp, crumbs, names, row, listed }
}

describe('local file pane', () => {
  beforeEach(() => resetFakeBridge())
  afterEach(() => {
    for (const wrapper of mounted.splice(0)) wrapper.unmount()
    vi.restoreAllMocks()
    document.body.innerHTML = ''
  })

  it('starts at the home folder and browses by double-click, up, crumbs and a typed path', async () => {
    const { wrapper, sftp, crumbs, names, row, listed } = await pane()
    expect(crumbs()).toEqual(['/', 'home', 'me'])
    expect(names()).toEqual(['src', 'a.txt'])
    expect(sftp.localCurrentPath).toBe('/home/me')

    await row('a.txt').trigger('dblclick') // a file: nothing
    await row('src').trigger('dblclick')
    await flushPromises()
    expect(wrapper.find('[data-testid="local-empty"]').text()).toBe('Empty directory')
    await wrapper.find('[data-testid="local-up"]').trigger('click')
    await wrapper.find('[data-testid="local-up"]').trigger('click')
    await flushPromises()
    await wrapper.findAll('[data-testid="local-crumb"]')[0].trigger('click')
    await flushPromises()
    await row('docs').trigger('dblclick')
    await flushPromises()
    await wrapper.find('[data-testid="local-up"]').trigger('click')
    await flushPromises()
    expect(listed()).toEqual(['/home/me', '/home/me/src', '/home/me', '/home', '/', '/docs', '/'])

    for (const [text, key] of [['', 'Enter'], ['/docs', 'Escape'], ['//a///b', 'Enter']]) {
      await wrapper.find('[data-testid="local-crumbs"]').trigger('click')
      const input = wrapper.find('[data-testid="local-path-input"]')
      await input.setValue(text)
      await input.trigger('keydown', { key })
      await flushPromises()
    }
    expect(listed().slice(7)).toEqual(['/a/b'])
    expect(sftp.localCurrentPath).toBe('/a/b')
  })

  it('keeps the path of a failed crumb or typed listing, and the new path of a failed open', async () => {
    const { wrapper, crumbs, names, row } = await pane(() => Promise.reject('cannot determine home directory'))
    expect(crumbs()).toEqual(['/'])
    delete TREE['/docs']
    try {
      await row('docs').trigger('dblclick')
      await flushPromises()
      expect(crumbs()).toEqual(['/', 'docs'])
      expect(names()).toEqual([])
      await wrapper.find('[data-testid="local-crumbs"]').trigger('click')
      const input = wrapper.find('[data-testid="local-path-input"]')
      await input.setValue('/missing')
      await input.trigger('keydown', { key: 'Enter' })
      await flushPromises()
      expect(crumbs()).toEqual(['/', 'docs'])
    } finally {
      TREE['/docs'] = []
    }
  })

  it('drags a row with its full path', async () => {
    const { row } = await pane()
    const start = dragEvent('dragstart')
    row('a.txt').element.dispatchEvent(start)
    expect(JSON.parse(start.dataTransfer!.getData('text/x-pelorn-local'))).toEqual({
      name: 'a.txt',
      fullPath: '/home/me/a.txt',
    })
    expect(start.dataTransfer!.effectAllowed).toBe('copy')
  })

  it('downloads a dropped remote row into the folder on show, refusing names that are not plain', async () => {
    const toasts = captureToasts()
    const { wrapper, sftp } = await pane()
    answerCommand('sftp_open', () => null)
    answerCommand('sftp_canonicalize', () => '/srv')
    answerCommand('sftp_list_dir', () => [])
    answerCommand('sftp_download', () => 't-1')
    const list = wrapper.find('[data-testid="local-list"]').element
    const drop = (name: string) => list.dispatchEvent(dragEvent('drop', { 'text/x-pelorn-remote': JSON.stringify({ name }) }))

    drop('report.pdf')
    await flushPromises()
    await sftp.open('sess-1')
    list.dispatchEvent(dragEvent('dragenter', { 'text/x-pelorn-local': '{}' }))
    await flushPromises()
    expect(wrapper.find('[data-testid="local-drop"]').exists()).toBe(false)
    list.dispatchEvent(dragEvent('dragenter', { 'text/x-pelorn-remote': '{}' }))
    await flushPromises()
    expect(wrapper.find('[data-testid="local-drop"]').text()).toBe('Drop to download here')
    for (const name of ['a/b', 'a\\b', '..', '.', 'report.pdf']) drop(name)
    list.dispatchEvent(dragEvent('drop', { 'text/x-pelorn-local': '{"name":"x","fullPath":"/x"}' }))
    await flushPromises()
    expect(wrapper.find('[data-testid="local-drop"]').exists()).toBe(false)
    expect(callsOf('sftp_download')).toEqual([{ sessionId: 'sess-1', remotePath: '/srv/report.pdf', localPath: '/home/me/report.pdf' }])
    expect(toasts).toEqual([
      ['warning', 'SFTP not connected'],
      ['error', 'Download error: not a plain file name: a/b'],
      ['error', 'Download error: not a plain file name: a\\b'],
      ['error', 'Download error: not a plain file name: ..'],
      ['error', 'Download error: not a plain file name: .'],
      ['success', 'Download started'],
    ])
  })

  it('copies a row’s path from its menu', async () => {
    const toasts = captureToasts()
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce('NotAllowedError')
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } })
    const { row } = await pane()
    for (let i = 0; i < 2; i++) {
      await row('a.txt').trigger('contextmenu', { clientX: 5, clientY: 5 })
      const items = [...document.querySelectorAll<HTMLButtonElement>('[data-testid="context-menu"] button')]
      expect(items.map((b) => b.textContent!.trim())).toEqual(['Copy Path', '', 'Refresh'])
      items[0].click()
      await flushPromises()
    }
    vi.unstubAllGlobals()
    expect(writeText).toHaveBeenCalledWith('/home/me/a.txt')
    expect(toasts).toEqual([
      ['success', 'Path copied to clipboard'],
      ['error', 'Error: NotAllowedError'],
    ])
  })
})

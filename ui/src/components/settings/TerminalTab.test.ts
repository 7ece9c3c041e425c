import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { ElMessage, ElMessageBox } from 'element-plus'
import { answerCommand, callsOf, resetFakeBridge } from '../../testing/fakeBridge'
import { mountPage } from '../../testing/mountPage'
import { useSettingsStore } from '../../stores/settings'
import TerminalTab from './TerminalTab.vue'

vi.mock('../../bridge', () => import('../../testing/fakeBridge'))

const font = (name: string, fileName: string) => ({ name, fileName, path: `/fonts/${fileName}`, size: 4 })

let mounted: { unmount(): void }[] = []

async function openTab() {
  const wrapper = mountPage(TerminalTab)
  mounted.push(wrapper)
  await flushPromises()
  const choose = async (name: string, size?: number) => {
    const input = wrapper.find<HTMLInputElement>('[data-testid="font-file"]')
    const file = new File([new Uint8Array([1, 2, 3])], name)
    if (size !== undefined) Object.defineProperty(file, 'size', { value: size })
    // jsdom's files cannot read themselves as a whole; the web view's can.
    Object.defineProperty(file, 'arrayBuffer', { value: async () => new Uint8Array([1, 2, 3]).buffer })
    Object.defineProperty(input.element, 'files', { value: [file], configurable: true })
    await input.trigger('change')
    await flushPromises()
  }
  return { wrapper, choose, settings: useSettingsStore() }
}

describe('terminal settings tab', () => {
  beforeEach(() => {
    resetFakeBridge()
    answerCommand('settings_set', () => null)
    answerCommand('fonts_list_custom', () => [])
    // The page's font loader is the browser's; there is none under jsdom.
    answerCommand('fonts_read', () => Promise.reject('not in tests'))
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })
  afterEach(() => {
    for (const wrapper of mounted.splice(0)) wrapper.unmount()
    vi.restoreAllMocks()
    document.body.innerHTML = ''
  })

  it('refuses other files before sending anything and accepts any case of the extension', async () => {
    const warning = vi.spyOn(ElMessage, 'warning').mockImplementation(() => ({ close() {} }))
    const success = vi.spyOn(ElMessage, 'success').mockImplementation(() => ({ close() {} }))
    const error = vi.spyOn(ElMessage, 'error').mockImplementation(() => ({ close() {} }))
    answerCommand('fonts_upload', ({ fileName }) =>
      fileName === 'bad..ttf' ? Promise.reject('Invalid filename') : font('My Mono Bold', String(fileName)),
    )
    const { choose, settings } = await openTab()

    await choose('notes.txt')
    expect(warning).toHaveBeenCalledWith('Unsupported format. Use .ttf, .otf, .woff, or .woff2')
    expect(callsOf('fonts_upload')).toEqual([])

    await choose('My-Mono_Bold.TTF')
    expect(callsOf('fonts_upload')).toEqual([{ fileName: 'My-Mono_Bold.TTF', data: new Uint8Array([1, 2, 3]) }])
    expect(settings.fontFamily).toBe('My Mono Bold')
    expect(settings.customFonts.map((f) => f.name)).toEqual(['My Mono Bold'])
    expect(success).toHaveBeenCalledWith('Font uploaded successfully')
    expect(callsOf('settings_set')).toContainEqual({ key: 'fontFamily', value: 'My Mono Bold' })

    await choose('bad..ttf')
    expect(error).toHaveBeenCalledWith('Failed to upload font: Invalid filename')

    await choose('Huge.ttf', 32 * 1024 * 1024 + 1)
    expect(error).toHaveBeenCalledWith('Failed to upload font: Font file too large (max 32 MiB)')
    expect(callsOf('fonts_upload').map((c) => c.fileName)).not.toContain('Huge.ttf')
  })

  it('deletes a custom font after asking, going back to the default when it was in use', async () => {
    answerCommand('fonts_list_custom', () => [font('Retro', 'Retro.ttf')])
    answerCommand('fonts_delete', () => null)
    const confirm = vi.spyOn(ElMessageBox, 'confirm')
    vi.spyOn(ElMessage, 'success').mockImplementation(() => ({ close() {} }))
    const { settings } = await openTab()
    settings.fontFamily = 'Retro'
    // The select renders its options when it opens.
    document.querySelector<HTMLElement>('[data-testid="font-family"] .el-select__wrapper')!.click()
    await flushPromises()
    const icon = () => document.querySelector<HTMLElement>('[data-testid="font-delete-Retro.ttf"]')!

    confirm.mockRejectedValueOnce('cancel')
    icon().click()
    await flushPromises()
    expect(callsOf('fonts_delete')).toEqual([])
    expect(settings.fontFamily).toBe('Retro')

    confirm.mockResolvedValueOnce('confirm' as never)
    icon().click()
    await flushPromises()
    expect(confirm.mock.calls[1].slice(0, 2)).toEqual(['Delete font "Retro"?', 'Delete Font'])
    expect(callsOf('fonts_delete')).toEqual([{ fileName: 'Retro.ttf' }])
    expect(settings.fontFamily).toBe('JetBrains Mono')
  })

  it('holds the number inputs to their bounds', async () => {
    const { wrapper, settings } = await openTab()
    const cases: [string, string, string, number][] = [
      ['font-size', '40', 'fontSize', 32],
      ['font-size', '3', 'fontSize', 8],
      ['scrollback-lines', '500', 'scrollbackLines', 1000],
      ['scrollback-lines', '250000', 'scrollbackLines', 100000],
    ]
    for (const [testid, typed, key, kept] of cases) {
      const input = wrapper.find<HTMLInputElement>(`[data-testid="${testid}"] input`)
      await input.setValue(typed)
      await input.trigger('change')
      await flushPromises()
      expect(settings[key as 'fontSize' | 'scrollbackLines']).toBe(kept)
    }
    expect(callsOf('settings_set')).toContainEqual({ key: 'scrollbackLines', value: '100000' })
  })
})

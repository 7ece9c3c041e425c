import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { ElMessage, ElMessageBox } from 'element-plus'
import { answerCommand, callsOf, resetFakeBridge } from '../../testing/fakeBridge'
import { mountPage } from '../../testing/mountPage'
import SettingsModal from './SettingsModal.vue'

vi.mock('../../bridge', () => import('../../testing/fakeBridge'))

let mounted: { unmount(): void }[] = []

async function openDialog() {
  const wrapper = mountPage(SettingsModal, { props: { visible: true } })
  mounted.push(wrapper)
  await flushPromises()
  const tab = async (name: string) => {
    document.querySelector<HTMLButtonElement>(`[data-tab="${name}"]`)!.click()
    await flushPromises()
  }
  const find = (testid: string) => document.querySelector<HTMLElement>(`[data-testid="${testid}"]`)
  return { wrapper, tab, find }
}

describe('settings dialog', () => {
  beforeEach(() => {
    resetFakeBridge()
    answerCommand('local_home_dir', () => '/home/ada')
  })
  afterEach(() => {
    for (const wrapper of mounted.splice(0)) wrapper.unmount()
    vi.restoreAllMocks()
    document.body.innerHTML = ''
  })

  it('reopens on the tab it was closed on and reads the security status each time', async () => {
    answerCommand('security_status', () => ({ keychainAvailable: true, keychainCredentialCount: 0, protectionMode: 'keychain' }))
    const { wrapper, tab, find } = await openDialog()
    expect(document.body.textContent).toContain('Theme')
    await tab('security')
    expect(find('keychain-mode')!.textContent).toContain('Using Secret Service (GNOME/KDE).')
    expect(find('credential-count')!.textContent!.trim()).toBe('0')
    find('settings-close')!.click()
    expect(wrapper.emitted('update:visible')).toEqual([[false]])
    await wrapper.setProps({ visible: false })
    await wrapper.setProps({ visible: true })
    await flushPromises()
    expect(find('credential-count')).not.toBeNull()
    expect(callsOf('security_status')).toHaveLength(2)
  })

  it('shows only its title when the security status cannot be read', async () => {
    answerCommand('security_status', () => Promise.reject('database mutex poisoned'))
    const { tab, find } = await openDialog()
    await tab('security')
    expect(find('keychain-mode')).toBeNull()
    expect(document.body.textContent).not.toContain('Loading...')
  })

  it('exports to the typed path with the prompted password', async () => {
    answerCommand('config_export', () => null)
    const prompt = vi.spyOn(ElMessageBox, 'prompt').mockResolvedValue({ value: '  pw 1234 ', action: 'confirm' } as never)
    const success = vi.spyOn(ElMessage, 'success').mockImplementation(() => ({ close() {} }))
    const { tab, find } = await openDialog()
    await tab('backup')
    expect((find('export-path') as HTMLInputElement).value).toBe('/home/ada/pelorn-config.pelorn')
    find('export-button')!.click()
    await flushPromises()
    expect(callsOf('config_export')).toEqual([{ filePath: '/home/ada/pelorn-config.pelorn', password: '  pw 1234 ' }])
    expect(success).toHaveBeenCalledWith('Export successful: /home/ada/pelorn-config.pelorn')

    const accepts = prompt.mock.calls[0][2]!.inputValidator as (value: string) => boolean
    expect(['  abcd  ', 'pass', 'a b c d e', 'abc', ''].map(accepts)).toEqual([true, true, false, false, false])
  })

  it('takes the export path from the save dialog, keeping it when the dialog is cancelled', async () => {
    const { tab, find } = await openDialog()
    await tab('backup')
    const chosen = ['/mnt/usb/pelorn-config.pelorn', null]
    answerCommand('save_file_dialog', () => chosen.shift())
    for (let i = 0; i < 2; i++) {
      find('export-browse')!.click()
      await flushPromises()
    }
    expect(callsOf('save_file_dialog')).toEqual([
      { defaultName: 'pelorn-config.pelorn', title: 'Export Config' },
      { defaultName: 'pelorn-config.pelorn', title: 'Export Config' },
    ])
    expect((find('export-path') as HTMLInputElement).value).toBe('/mnt/usb/pelorn-config.pelorn')
  })

  it('imports with the chosen conflict rule and reports a failure', async () => {
    answerCommand('config_import', ({ password }) =>
      password === 'right' ? { imported: 3, skipped: 1 } : Promise.reject('wrong password or corrupted file'),
    )
    const prompt = vi.spyOn(ElMessageBox, 'prompt')
    const success = vi.spyOn(ElMessage, 'success').mockImplementation(() => ({ close() {} }))
    const error = vi.spyOn(ElMessage, 'error').mockImplementation(() => ({ close() {} }))
    const { tab, find } = await openDialog()
    await tab('backup')
    const path = find('import-path') as HTMLInputElement // the kit puts the test id on its input
    path.value = '/tmp/backup.pelorn'
    path.dispatchEvent(new Event('input'))
    find('import-conflict')!.querySelectorAll('input')[1].click()
    await flushPromises()

    prompt.mockResolvedValueOnce({ value: 'right', action: 'confirm' } as never)
    find('import-button')!.click()
    await flushPromises()
    prompt.mockResolvedValueOnce({ value: 'wrong', action: 'confirm' } as never)
    find('import-button')!.click()
    await flushPromises()
    prompt.mockRejectedValueOnce('cancel')
    find('import-button')!.click()
    await flushPromises()

    expect(callsOf('config_import')).toEqual([
      { filePath: '/tmp/backup.pelorn', password: 'right', onConflict: 'replace' },
      { filePath: '/tmp/backup.pelorn', password: 'wrong', onConflict: 'replace' },
    ])
    expect(success).toHaveBeenCalledWith('Import complete: 3 imported, 1 skipped')
    expect(error).toHaveBeenCalledWith('wrong password or corrupted file')
  })
})

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { ElMessage, ElMessageBox } from 'element-plus'
import { answerCommand, callsOf, resetFakeBridge } from '../../testing/fakeBridge'
import { mountPage } from '../../testing/mountPage'
import { i18n } from '../../i18n'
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

  it('says in both languages what keeps the secrets, and that without a store they last only this run', async () => {
    const status = { keychainAvailable: true, keychainCredentialCount: 3, protectionMode: 'keychain' }
    answerCommand('security_status', () => status)
    const read = async () => {
      const { tab, find, wrapper } = await openDialog()
      await tab('security')
      const card = {
        dot: find('keychain-dot')!.className.includes('bg-green-500') ? 'green' : 'yellow',
        text: find('keychain-mode')!.textContent!.trim(),
        count: find('credential-count')!.textContent!.trim(),
        firstHint: document.querySelector('ul li')!.textContent!.trim(),
      }
      mounted.splice(mounted.indexOf(wrapper), 1)
      wrapper.unmount()
      document.body.innerHTML = ''
      return card
    }
    const cases = [
      ['en-US', true, 'green', 'Using Secret Service (GNOME/KDE). All passwords and keys are securely stored in the OS credential manager.', 'Passwords and keys are stored in the OS credential manager, not in pelorn.db'],
      ['en-US', false, 'yellow', 'No credential store (Secret Service) is available: passwords and keys are kept only until Pelorn quits. A running, unlocked Secret Service (GNOME Keyring, KWallet, KeePassXC) keeps them.', 'Passwords and keys are never written to pelorn.db; without a credential store they stay in memory only'],
      ['zh-CN', true, 'green', '正在使用 Secret Service (GNOME/KDE)，所有密码和密钥均安全存储在系统凭据管理器中。', '密码和密钥存储在系统凭据管理器中，而不是 pelorn.db'],
      ['zh-CN', false, 'yellow', '没有可用的凭据存储（Secret Service）：密码和密钥只保留到 Pelorn 退出为止。运行中且已解锁的 Secret Service（GNOME Keyring、KWallet、KeePassXC）可以长期保存它们。', '密码和密钥从不写入 pelorn.db；没有凭据存储时，它们只保存在内存中'],
    ] as const
    const previous = i18n.global.locale.value
    try {
      for (const [locale, available, dot, text, firstHint] of cases) {
        i18n.global.locale.value = locale
        Object.assign(status, { keychainAvailable: available, keychainCredentialCount: available ? 3 : 0 })
        expect(await read()).toEqual({ dot, text, count: available ? '3' : '0', firstHint })
      }
    } finally {
      i18n.global.locale.value = previous
    }
  })

  it.each([
    ['locked', 'The credential store (Secret Service) is locked: saved passwords and keys cannot be read, and new ones are kept only until Pelorn quits. Your system password may have changed: unlock the keyring, then restart Pelorn.'],
    ['notAnswering', 'The credential store (Secret Service) does not answer: saved passwords and keys cannot be read, and new ones are kept only until Pelorn quits. It may be waiting on a prompt that is not shown (to make or unlock a keyring), or be busy: restart Pelorn once it answers.'],
    ['failing', 'The credential store (Secret Service) fails: saved passwords and keys cannot be read, and new ones are kept only until Pelorn quits.'],
  ])('says that a %s store is there and keeps nothing, in its own words', async (state, text) => {
    answerCommand('security_status', () => ({
      keychainAvailable: false,
      keychainCredentialCount: 0,
      protectionMode: 'local',
      keychainState: state,
      keychainDetail: 'reading the credential failed: no',
    }))
    const { tab, find } = await openDialog()
    await tab('security')
    expect(find('keychain-dot')!.className).toContain('bg-red-500')
    expect(find('keychain-mode')!.textContent!.trim()).toBe(text)
    expect(find('keychain-detail')!.textContent!.trim()).toBe('The store said: reading the credential failed: no')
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

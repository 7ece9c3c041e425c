import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { answerCommand, callsOf, resetFakeBridge } from '../../testing/fakeBridge'
import { mountPage } from '../../testing/mountPage'
import { group, server } from '../../testing/serverFixtures'
import { useServerStore } from '../../stores/server'
import { ElMessage } from 'element-plus'
import { connectSessionKey } from '../sidebar/catalogueActions'
import ConnectModal from './ConnectModal.vue'

vi.mock('../../bridge', () => import('../../testing/fakeBridge'))

const SAVED_FOR_THIS_RUN =
  'Saved, but no credential store (Secret Service) is available: this password or key is kept only until Pelorn ' +
  'quits. To keep it, start and unlock a Secret Service (GNOME Keyring, KWallet, KeePassXC), restart Pelorn and ' +
  'save it again.'

type Modal = {
  onConnect: () => Promise<void>
  form: Record<string, unknown>
  onSave: () => Promise<void>
  onTest: () => Promise<void>
  onBrowseKey: () => Promise<void>
  bastionCandidates: { id: string }[]
}

async function openModal(editId: string | null, connect?: (id: string) => Promise<void>) {
  answerCommand('server_list', () => [
    server('a', { proxyId: 'b' }),
    server('b', { proxyId: 'target' }),
    server('c', { proxyId: 'd' }),
    server('d'),
    server('target', { authType: 'key', keyPath: 'pelorn:ssh:privatekey:target' }),
  ])
  answerCommand('group_list', () => [group('g')])
  answerCommand('server_get_credentials', () => ({ password: '', passphrase: 'pp', privateKey: 'KEY TEXT' }))
  answerCommand('server_create', (args) => ({ ...server('new'), ...(args.input as object) }))
  answerCommand('server_update', (args) => ({ ...server(args.id as string), ...(args.input as object) }))
  const wrapper = mountPage(ConnectModal, {
    props: { visible: false, editId },
    global: connect ? { provide: { [connectSessionKey as symbol]: connect } } : {},
  })
  await useServerStore().fetchAll()
  await wrapper.setProps({ visible: true })
  await flushPromises()
  return { wrapper, modal: wrapper.vm as unknown as Modal }
}

describe('connection dialog', () => {
  beforeEach(() => resetFakeBridge())

  it('saves an unnamed server as user@host and sends empty secrets as empty texts', async () => {
    const { wrapper, modal } = await openModal(null)
    Object.assign(modal.form, { host: '10.1.1.1', username: 'admin' })
    await modal.onSave()
    expect(callsOf('server_create')[0]!.input).toMatchObject({ name: 'admin@10.1.1.1', password: '', keyPath: '' })
    expect(wrapper.emitted('update:visible')).toEqual([[false]])
  })

  it('says once at a save that gives a secret when no credential store will keep it', async () => {
    const warning = vi.spyOn(ElMessage, 'warning').mockImplementation(() => ({ close() {} }) as never)
    const store = { keychainAvailable: false, keychainCredentialCount: 0, protectionMode: 'local' }
    answerCommand('security_status', () => store)
    const cases: [string, Record<string, unknown>, number][] = [
      ['a password', { password: 'pw' }, 1],
      ['pasted key text', { authType: 'key', keyPath: '-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END' }, 1],
      ['a key passphrase', { authType: 'key', keyPath: '/home/u/.ssh/id', passphrase: 'pp' }, 1],
      ['a key file and nothing secret', { authType: 'key', keyPath: '/home/u/.ssh/id' }, 0],
      ['no password', {}, 0],
    ]
    for (const [label, fields, warnings] of cases) {
      warning.mockClear()
      const { modal, wrapper } = await openModal(null)
      Object.assign(modal.form, { host: 'h', username: 'u', ...fields })
      await modal.onSave()
      await flushPromises()
      expect(wrapper.emitted('update:visible'), label).toEqual([[false]])
      expect(warning.mock.calls.length, label).toBe(warnings)
      if (warnings) expect(warning.mock.calls[0][0]).toMatchObject({ message: SAVED_FOR_THIS_RUN })
      wrapper.unmount()
    }
    expect(callsOf('server_create')).toHaveLength(5)

    // The next save gives a password too: once with the store there, nothing is said.
    store.keychainAvailable = true
    const { modal } = await openModal(null)
    Object.assign(modal.form, { host: 'h', username: 'u', password: 'pw' })
    await modal.onSave()
    await flushPromises()
    expect(warning).not.toHaveBeenCalled()
    warning.mockRestore()
  })

  it.each([
    ['locked', 'Saved, but the credential store (Secret Service) is locked: this password or key is kept only until Pelorn quits. To keep it, unlock the keyring, restart Pelorn and save it again.'],
    ['notAnswering', 'Saved, but the credential store (Secret Service) does not answer: this password or key is kept only until Pelorn quits. To keep it, restart Pelorn once the store answers and save it again.'],
    ['failing', 'Saved, but the credential store (Secret Service) fails (its own words): this password or key is kept only until Pelorn quits.'],
  ])('says at a save that a %s store keeps the secret only for this run', async (state, text) => {
    const warning = vi.spyOn(ElMessage, 'warning').mockImplementation(() => ({ close() {} }) as never)
    answerCommand('security_status', () => ({
      keychainAvailable: false,
      keychainCredentialCount: 0,
      protectionMode: 'local',
      keychainState: state,
      keychainDetail: 'its own words',
    }))
    const { modal } = await openModal(null)
    Object.assign(modal.form, { host: 'h', username: 'u', password: 'pw' })
    await modal.onSave()
    await flushPromises()
    expect(warning.mock.calls.map(([options]) => (options as { message: string }).message)).toEqual([text])
    warning.mockRestore()
  })

  it('takes a picked key file as its text, or by its path when it is not text', async () => {
    const picks: unknown[] = [
      { path: '/home/u/.ssh/id_ed25519', text: '-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n' },
      { path: '/home/u/.ssh/id_dropbear', text: null },
      null, // cancelled: the field keeps what it has
    ]
    answerCommand('key_file_dialog', () => picks.shift())
    const { modal } = await openModal(null)
    const fields = []
    for (let i = 0; i < 3; ++i) {
      await modal.onBrowseKey()
      fields.push(modal.form.keyPath)
    }
    expect(fields).toEqual([
      '-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n',
      '/home/u/.ssh/id_dropbear',
      '/home/u/.ssh/id_dropbear',
    ])
    expect(callsOf('key_file_dialog')[0]).toEqual({ title: 'Choose a Private Key File' })
  })

  it('does nothing without a host', async () => {
    const { modal } = await openModal(null)
    modal.form.host = ''
    await modal.onSave()
    await modal.onTest()
    expect(callsOf('server_create')).toEqual([])
    expect(callsOf('ssh_test')).toEqual([])
  })

  it('tests with empty secrets as null', async () => {
    const { modal } = await openModal(null)
    Object.assign(modal.form, { host: 'h', password: '' })
    answerCommand('ssh_test', () => 'ok')
    await modal.onTest()
    expect(callsOf('ssh_test')[0]).toMatchObject({ host: 'h', password: null, keyPath: null, passphrase: null })
  })

  it('edits a pasted-key server with the key text from the credential store', async () => {
    const { modal } = await openModal('target')
    expect(modal.form).toMatchObject({ authType: 'key', keyPath: 'KEY TEXT', passphrase: 'pp', password: '' })
    await modal.onSave()
    expect(callsOf('server_update')[0]).toMatchObject({ id: 'target', input: { keyPath: 'KEY TEXT' } })
  })

  it('offers no bastion whose chain leads back to the edited server', async () => {
    const { modal } = await openModal('target')
    expect(modal.bastionCandidates.map((s) => s.id)).toEqual(['c', 'd'])
  })

  it('reports a failed connect in a toast, since the dialog has closed by then', async () => {
    const toast = vi.spyOn(ElMessage, 'error')
    const { wrapper, modal } = await openModal(null, () => Promise.reject('connection failed: refused'))
    Object.assign(modal.form, { name: 'web', host: 'h', username: 'u' })
    await modal.onConnect()
    expect(wrapper.emitted('update:visible')).toEqual([[false]])
    expect(toast).toHaveBeenCalledWith('web: connection failed: refused')
    toast.mockRestore()
  })
  it('submits on Enter in a text field: a new server connects, an edited one saves; lists keep their Enter', async () => {
    const connect = vi.fn(async () => {})
    const enter = (el: Element, init: KeyboardEventInit = {}) =>
      el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init }))
    const fresh = await openModal(null, connect)
    Object.assign(fresh.modal.form, { host: 'h', username: 'u' })
    const input = (w: typeof fresh.wrapper, nth: number) => w.findAll('.el-tab-pane input').at(nth)!.element
    enter(input(fresh.wrapper, 0), { isComposing: true })
    enter(document.querySelector('.pn-connect-modal .el-select input')!)
    await flushPromises()
    expect(callsOf('server_create')).toEqual([])
    enter(input(fresh.wrapper, 0))
    await flushPromises()
    expect(callsOf('server_create')).toHaveLength(1)
    expect(connect).toHaveBeenCalledTimes(1)
    fresh.wrapper.unmount()

    const edited = await openModal('target', connect)
    enter(input(edited.wrapper, 1))
    await flushPromises()
    expect(callsOf('server_update')).toHaveLength(1)
    expect(connect).toHaveBeenCalledTimes(1)
  })
})

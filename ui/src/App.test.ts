import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { ElMessage, ElMessageBox } from 'element-plus'
import { answerCommand, callsOf, commandCalls, emitEvent, resetFakeBridge, subscribedEvents } from './testing/fakeBridge'
import { mountPage } from './testing/mountPage'
import { server } from './testing/serverFixtures'
import { Terminal, resetFakeTerminal } from './testing/fakeTerminal'
import { feedResponse, latestRelease, resetUpdateChecker } from './testing/updateFixtures'
import { RELEASE_FEED_URL } from './update/updateChecker'
import { i18n } from './i18n'
import App from './App.vue'
import Sidebar from './components/sidebar/Sidebar.vue'
import AiPanel from './components/ai/AiPanel.vue'
// The window loads these on first use. Loaded here beforehand, its dynamic imports answer at once
// rather than after a module is compiled, which on a busy machine outlasts the waits below.
import './components/settings/SettingsModal.vue'
import './components/connect/ConnectModal.vue'
import './components/terminal/TerminalPane.vue'
import './components/shell/PrivacyDialog.vue'
import './components/update/UpdateDialog.vue'
import './components/sftp/SftpPanel.vue'
import { useSessionStore } from './stores/session'

vi.mock('./bridge', () => import('./testing/fakeBridge'))
vi.mock('@xterm/xterm', () => import('./testing/fakeTerminal'))
vi.mock('@xterm/addon-fit', () => import('./testing/fakeTerminal'))
vi.mock('@xterm/addon-webgl', () => import('./testing/fakeTerminal'))

const EVENTS = [
  'menu://settings',
  'menu://new-connection',
  'menu://new-group',
  'menu://toggle-sidebar',
  'menu://toggle-ai',
  'menu://toggle-sftp',
  'menu://check-update',
  'menu://privacy-policy',
  'keychain://verification_required',
  'window://page-reloaded',
  'window://data-folder-unlocked',
  'window://data-folder-unreachable',
]

let mounted: { unmount(): void }[] = []
async function startApp() {
  const wrapper = mountPage(App)
  mounted.push(wrapper)
  await flushPromises()
  return wrapper
}
const region = (name: string) => document.querySelector<HTMLElement>(`[data-region="${name}"]`)
const byTestId = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`)

describe('root window', () => {
  beforeEach(() => {
    resetFakeBridge()
    localStorage.clear()
    document.documentElement.className = 'dark'
    answerCommand('settings_set', () => null)
    answerCommand('fonts_list_custom', () => [])
    answerCommand('server_list', () => [])
    answerCommand('group_list', () => [])
    resetFakeTerminal()
    resetUpdateChecker()
    answerCommand('get_platform_info', () => ({ os: 'linux', arch: 'x86_64' }))
    answerCommand('plugin:app|version', () => '0.4.1')
    vi.stubGlobal('fetch', vi.fn(feedResponse(200, latestRelease({ tag_name: '0.4.1' }))))
    vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} })
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('zh-CN')
    window.matchMedia = vi.fn().mockReturnValue({ matches: true }) as unknown as typeof window.matchMedia
  })
  afterEach(() => {
    for (const wrapper of mounted.splice(0)) wrapper.unmount()
    vi.restoreAllMocks()
    vi.unstubAllGlobals()
    document.body.innerHTML = ''
    i18n.global.locale.value = 'en-US'
  })

  it('applies the stored theme and language, then hears the menu and credential events', async () => {
    answerCommand('settings_get_all', () => [
      { key: 'theme', value: 'light' },
      { key: 'language', value: 'en-US' },
    ])
    await startApp()
    expect([...document.documentElement.classList]).toEqual(['light'])
    expect(byTestId('welcome')!.textContent).toContain('Open-source AI-powered local SSH client')
    expect(subscribedEvents().sort()).toEqual([...EVENTS].sort())
  })

  it('still hears its events when the settings and fonts cannot be read', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    answerCommand('settings_get_all', () => Promise.reject('SQLite error: disk I/O error'))
    answerCommand('fonts_list_custom', () => Promise.reject('Failed to create fonts directory: denied'))
    await startApp()
    expect(subscribedEvents().sort()).toEqual([...EVENTS].sort())
    expect(byTestId('welcome')!.textContent).toContain('一款开源 AI 驱动的本地 SSH 客户端')
  })

  it('shows and hides its panels and dialogs on the menu events', async () => {
    answerCommand('settings_get_all', () => [])
    await startApp()
    emitEvent('menu://toggle-sidebar')
    await flushPromises()
    expect(region('sidebar')!.style.display).toBe('none')
    expect(byTestId('sidebar-resize-handle')!.style.display).toBe('none')
    emitEvent('menu://toggle-ai')
    emitEvent('menu://privacy-policy')
    emitEvent('menu://settings')
    await flushPromises()
    expect(region('ai-panel')).not.toBeNull()
    expect(document.body.textContent).toContain('Privacy Policy')
    expect(document.querySelector('.pn-settings-dialog')).not.toBeNull()
    byTestId('privacy-overlay')!.firstElementChild!.dispatchEvent(new MouseEvent('click', { bubbles: true }))
    await flushPromises()
    expect(byTestId('privacy-overlay')).not.toBeNull() // a click on the panel keeps it
    byTestId('privacy-overlay')!.click()
    await flushPromises()
    expect(byTestId('privacy-overlay')).toBeNull()
  })

  it('checks for updates at start-up; the status bar and the menu open the update dialog', async () => {
    const answer = feedResponse(200, latestRelease())
    const fetchMock = vi.fn((_url: string) => answer())
    vi.stubGlobal('fetch', fetchMock)
    answerCommand('settings_get_all', () => [{ key: 'language', value: 'en-US' }])
    await startApp()
    expect(fetchMock).toHaveBeenCalledTimes(1)
    expect(fetchMock.mock.calls[0][0]).toBe(RELEASE_FEED_URL)
    expect(byTestId('status-update')!.textContent).toBe(' ⬆ New version available')
    byTestId('status-update')!.click()
    await flushPromises()
    expect(byTestId('update-upgrade')!.textContent).toContain('Upgrade 5.0 MB')
    byTestId('update-close')!.click()
    await flushPromises()
    expect(byTestId('update-dialog')).toBeNull()
    emitEvent('menu://check-update')
    await flushPromises()
    expect(byTestId('update-dialog')).not.toBeNull()
    expect(fetchMock).toHaveBeenCalledTimes(1) // a check has run: opening does not ask again
  })

  it('says once that the window loaded the page again, and how many sessions ended with the old one', async () => {
    answerCommand('settings_get_all', () => [{ key: 'language', value: 'en-US' }])
    const toast = vi.spyOn(ElMessage, 'warning').mockImplementation(() => ({ close() {} }))
    await startApp()
    expect(toast).not.toHaveBeenCalled()
    emitEvent('window://page-reloaded', { closedSessions: 2 })
    emitEvent('window://page-reloaded', { closedSessions: 0 })
    expect(toast.mock.calls.map(([options]) => (options as { message: string }).message)).toEqual([
      'The window stopped unexpectedly and was loaded again. Its 2 open session(s) were closed.',
      'The window stopped unexpectedly and was loaded again.',
    ])
  })

  it.each([
    {
      event: 'window://data-folder-unlocked',
      payload: { folder: '/srv/nfs/me/pelorn', reason: 'No locks available (os error 37)' },
      says: 'Pelorn cannot lock its data folder /srv/nfs/me/pelorn (No locks available (os error 37)). Nothing keeps a second Pelorn out of that folder: start no other one for it while this one runs.',
    },
    {
      event: 'window://data-folder-unreachable',
      payload: { folder: '/media/me/stick/pelorn', reason: 'cannot bind pelorn.sock: Input/output error (os error 5)' },
      says: "Pelorn cannot make its socket in /media/me/stick/pelorn (cannot bind pelorn.sock: Input/output error (os error 5)), so a later start for that folder cannot bring this window to the front and ends saying that nothing answers. Where the folder's file system keeps no sockets (vfat, exFAT, a network share), set XDG_DATA_HOME to a folder on one that does.",
    },
  ])('says what $event tells of the data folder, naming it and why', async ({ event, payload, says }) => {
    answerCommand('settings_get_all', () => [{ key: 'language', value: 'en-US' }])
    const toast = vi.spyOn(ElMessage, 'warning').mockImplementation(() => ({ close() {} }))
    await startApp()
    emitEvent(event, payload)
    expect(toast).toHaveBeenCalledTimes(1)
    const options = toast.mock.calls[0][0] as { message: string; duration: number }
    expect(options.message).toBe(says)
    expect(options.duration).toBe(0) // it stays until the user closes it
  })

  it('keeps the credential dialog open until the store verifies', async () => {
    answerCommand('settings_get_all', () => [])
    const toast = vi.spyOn(ElMessage, 'error').mockImplementation(() => ({ close() {} }))
    const verdicts: (() => unknown)[] = [
      () => Promise.reject('Keychain verification failed: keychain not available: Keychain not available'),
      () => false,
      () => null,
    ]
    answerCommand('keychain_verify', () => verdicts.shift()!())
    answerCommand('security_status', () => ({ keychainAvailable: false, keychainState: 'failing', keychainDetail: 'x' }))
    await startApp()
    emitEvent('keychain://verification_required', 'Keychain access failed: Keychain verification failed')
    await flushPromises()
    expect(byTestId('keychain-message')!.textContent).toBe('Keychain access failed: Keychain verification failed')
    for (const stillOpen of [true, true, false]) {
      byTestId('keychain-verify')!.click()
      await flushPromises()
      expect(byTestId('keychain-message') !== null && byTestId('keychain-message')!.textContent !== '').toBe(stillOpen)
    }
    expect(toast).toHaveBeenCalledTimes(2)
    expect(callsOf('keychain_verify')).toHaveLength(3)
  })

  it.each([
    ['locked', 'Your system password may have changed. Please verify to access your saved credentials.'],
    ['notAnswering', 'The credential store does not answer, so your saved credentials cannot be read. Verify asks it again.'],
    ['failing', 'The credential store fails, so your saved credentials cannot be read. Verify asks it again.'],
  ])('the credential dialog says what a %s store is, as the security status does', async (state, message) => {
    answerCommand('settings_get_all', () => [{ key: 'language', value: 'en-US' }])
    answerCommand('security_status', () => ({
      keychainAvailable: false,
      keychainCredentialCount: 0,
      protectionMode: 'local',
      keychainState: state,
      keychainDetail: 'the store\'s own words',
    }))
    await startApp()
    emitEvent('keychain://verification_required', 'Keychain access failed: the store\'s own words')
    await flushPromises()
    expect(byTestId('keychain-state')!.textContent).toBe(message)
    expect(byTestId('keychain-message')!.textContent).toBe("Keychain access failed: the store's own words")
  })

  it('drags the sidebar within its range and remembers the width', async () => {
    vi.useFakeTimers()
    try {
      localStorage.setItem('ui-dimensions', '{"sidebarWidth":300,"sftpHeight":200}')
      answerCommand('settings_get_all', () => [])
      await startApp()
      expect(region('sidebar')!.style.width).toBe('300px')
      byTestId('sidebar-resize-handle')!.dispatchEvent(new MouseEvent('mousedown', { clientX: 300, cancelable: true }))
      window.dispatchEvent(new MouseEvent('mousemove', { clientX: 900 }))
      window.dispatchEvent(new MouseEvent('mouseup'))
      await flushPromises()
      expect(region('sidebar')!.style.width).toBe('480px')
      vi.advanceTimersByTime(300)
      expect(localStorage.getItem('ui-dimensions')).toBe('{"sidebarWidth":480,"sftpHeight":200}')
    } finally {
      vi.useRealTimers()
    }
  })

  it('connects a server of the tree into a tab, pane and status line, and back to the welcome', async () => {
    answerCommand('settings_get_all', () => [])
    answerCommand('server_list', () => [server('srv-1', { name: 'web' })])
    let connected: (id: string) => void = () => {}
    answerCommand('ssh_connect', () => new Promise((resolve) => (connected = resolve)))
    answerCommand('ssh_disconnect', () => null)
    answerCommand('ssh_resize', () => null)
    await startApp()
    document.querySelector('[data-server-id="srv-1"]')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
    await flushPromises()
    expect(callsOf('ssh_connect')).toEqual([{ serverId: 'srv-1', cols: 80, rows: 24 }])
    expect(byTestId('welcome')).toBeNull()
    expect(byTestId('terminal-placeholder')!.textContent).toContain('Connecting...')
    expect(byTestId('status-text')!.textContent).toBe('Connecting...')
    const pane = document.querySelector('.pn-terminal-pane')

    connected('sess-1')
    await flushPromises()
    // The same pane, now live: it is keyed by its tab, not by the session id.
    expect(document.querySelector('.pn-terminal-pane')).toBe(pane)
    expect(Terminal.instances).toHaveLength(1)
    expect(byTestId('status-text')!.textContent).toBe('Connected | web')
    expect(document.querySelector('[data-tab-key] [data-testid="tab-title"]')!.textContent).toBe('web')

    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'w', ctrlKey: true }))
    await flushPromises()
    expect(callsOf('ssh_disconnect')).toEqual([{ sessionId: 'sess-1' }])
    expect(Terminal.instances[0].disposed).toBe(true)
    expect(byTestId('welcome')).not.toBeNull()
    expect(byTestId('status-text')!.textContent).toBe('Ready')
  })

  it('shows the SFTP panel from the menu and the tab strip only on a connected session', async () => {
    answerCommand('settings_get_all', () => [])
    answerCommand('server_list', () => [server('srv-1', { name: 'web' })])
    answerCommand('ssh_connect', () => 'sess-1')
    answerCommand('ssh_disconnect', () => null)
    answerCommand('ssh_resize', () => null)
    answerCommand('sftp_open', () => null)
    answerCommand('sftp_close', () => null)
    answerCommand('sftp_canonicalize', () => '/home/web')
    answerCommand('sftp_list_dir', () => [])
    answerCommand('local_home_dir', () => '/home/ada')
    answerCommand('local_list_dir', () => [])
    await startApp()
    emitEvent('menu://toggle-sftp')
    await flushPromises()
    expect(callsOf('sftp_open')).toEqual([])

    document.querySelector('[data-server-id="srv-1"]')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
    await flushPromises()
    emitEvent('menu://toggle-sftp')
    await flushPromises()
    expect(callsOf('sftp_open')).toEqual([{ sessionId: 'sess-1' }])
    expect(region('sftp-panel')!.querySelector('[data-testid="remote-pane"]')).not.toBeNull()
    byTestId('tab-sftp')!.click()
    await flushPromises()
    expect(region('sftp-panel')).toBeNull()
    byTestId('tab-sftp')!.click()
    await flushPromises()
    expect(callsOf('sftp_open')).toHaveLength(2)
    expect(region('sftp-panel')).not.toBeNull()

    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'w', ctrlKey: true }))
    await flushPromises()
    expect(commandCalls.map((c) => c.cmd).filter((cmd) => cmd.endsWith('_close') || cmd === 'ssh_disconnect')).toEqual([
      'sftp_close',
      'ssh_disconnect',
    ])
    expect(region('sftp-panel')).toBeNull()
  })

  it('asks for a new group from the menu and opens settings on the backup tab from the sidebar', async () => {
    answerCommand('settings_get_all', () => [])
    answerCommand('group_create', ({ input }) => ({ ...(input as object), id: 'g-1' }))
    answerCommand('local_home_dir', () => '/home/ada')
    vi.spyOn(ElMessageBox, 'prompt').mockResolvedValue({ value: ' Production ', action: 'confirm' } as never)
    const wrapper = await startApp()
    emitEvent('menu://new-group')
    await flushPromises()
    expect(callsOf('group_create')).toEqual([{ input: { name: 'Production' } }])

    emitEvent('menu://new-connection')
    await flushPromises()
    expect(document.querySelector('.pn-connect-modal')).not.toBeNull()

    wrapper.findComponent(Sidebar).vm.$emit('import')
    await flushPromises()
    expect(document.querySelector('.pn-settings-dialog [data-tab="backup"]')!.className).toContain('text-(--pn-accent)')
    expect(byTestId('import-path')).not.toBeNull()
  })
  it('opens AI Config from the assistant and types its command into the active session without running it', async () => {
    answerCommand('settings_get_all', () => [])
    answerCommand('ai_provider_list', () => [])
    answerCommand('security_status', () => ({ keychainAvailable: true, keychainCredentialCount: 0, protectionMode: 'keychain' }))
    answerCommand('ssh_write', () => null)
    const wrapper = await startApp()
    emitEvent('menu://toggle-ai')
    await flushPromises()
    byTestId('ai-go-config')!.click()
    await flushPromises()
    const tabs = [...document.querySelectorAll<HTMLElement>('.pn-settings-dialog [data-tab]')]
    expect(tabs.map((tab) => tab.dataset.tab)).toEqual(['appearance', 'terminal', 'keybindings', 'security', 'ai', 'backup'])
    expect(tabs[4].className).toContain('text-(--pn-accent)')
    expect(byTestId('provider-add')).not.toBeNull()

    useSessionStore().activeSessionId = 'sess-1'
    const focusRequests = useSessionStore().terminalFocusRequests
    wrapper.findComponent(AiPanel).vm.$emit('insert-command', ' ls -la ')
    await flushPromises()
    expect(callsOf('ssh_write')).toEqual([{ sessionId: 'sess-1', data: [...new TextEncoder().encode('ls -la')] }])
    // The keyboard goes back to the terminal, so Enter runs the command.
    expect(useSessionStore().terminalFocusRequests).toBe(focusRequests + 1)
  })
})

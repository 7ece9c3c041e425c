import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { nextTick } from 'vue'
import { answerCommand, callsOf, emitEvent, resetFakeBridge, subscribedEvents } from '../../testing/fakeBridge'
import { FitAddon, Terminal, WebglAddon, resetFakeTerminal } from '../../testing/fakeTerminal'
import { mountPage } from '../../testing/mountPage'
import { useSessionStore } from '../../stores/session'
import { useSettingsStore } from '../../stores/settings'
import TerminalPane from './TerminalPane.vue'

vi.mock('../../bridge', () => import('../../testing/fakeBridge'))
vi.mock('@xterm/xterm', () => import('../../testing/fakeTerminal'))
vi.mock('@xterm/addon-fit', () => import('../../testing/fakeTerminal'))
vi.mock('@xterm/addon-webgl', () => import('../../testing/fakeTerminal'))

class FakeResizeObserver {
  static all: FakeResizeObserver[] = []
  observing = true
  constructor(private readonly callback: () => void) {
    FakeResizeObserver.all.push(this)
  }
  observe() {}
  disconnect() {
    this.observing = false
  }
  /** The container changed size. */
  trigger() {
    if (this.observing) this.callback()
  }
}

const bytes = (text: string) => Array.from(new TextEncoder().encode(text))
const resizes = () => callsOf('ssh_resize').map(({ cols, rows }) => [cols, rows])

let mounted: { unmount(): void }[] = []

/** Whether WebKit composites the page: it matches the 3D-transform media feature only then. */
function composited(on: boolean) {
  vi.stubGlobal('matchMedia', (query: string) => ({ matches: on && query === '(-webkit-transform-3d)' }))
}

/** A pane for a live session that connected while the pane showed its placeholder. */
async function livePane(id = 'sess-1') {
  answerCommand('ssh_connect', () => id)
  const wrapper = mountPage(TerminalPane, { props: { sessionId: 'connecting-x' } })
  mounted.push(wrapper)
  const sessions = useSessionStore()
  await sessions.connect('srv-1', 'web', 80, 24)
  await wrapper.setProps({ sessionId: id })
  await flushPromises()
  return { wrapper, sessions, term: Terminal.instances.at(-1)! }
}

describe('terminal pane', () => {
  beforeEach(() => {
    resetFakeBridge()
    resetFakeTerminal()
    FakeResizeObserver.all = []
    vi.stubGlobal('ResizeObserver', FakeResizeObserver)
    // jsdom lays nothing out: here an element in the document has a box unless it or one of its
    // ancestors is hidden with display: none, as a pane of a tab in the background is.
    vi.spyOn(HTMLElement.prototype, 'getClientRects').mockImplementation(function (this: HTMLElement) {
      let shown = this.isConnected
      for (let el: HTMLElement | null = this; el && shown; el = el.parentElement) shown = el.style.display !== 'none'
      return (shown ? [new DOMRect(0, 0, 800, 600)] : []) as unknown as DOMRectList
    })
    composited(true)
    document.documentElement.className = 'dark'
    answerCommand('ssh_write', () => null)
    answerCommand('ssh_resize', () => null)
    answerCommand('settings_set', () => null)
  })
  afterEach(() => {
    for (const wrapper of mounted.splice(0)) wrapper.unmount()
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
    document.body.innerHTML = ''
  })

  it('shows its placeholder while connecting and when the connection failed', async () => {
    let refuse: (err: string) => void = () => {}
    answerCommand('ssh_connect', () => new Promise((_, reject) => (refuse = reject)))
    const wrapper = mountPage(TerminalPane, { props: { sessionId: 'connecting-pending' } })
    mounted.push(wrapper)
    const sessions = useSessionStore()
    const done = sessions.connect('srv-1', 'web', 80, 24)
    await wrapper.setProps({ sessionId: sessions.tabs[0].sessionId })
    const overlay = () => wrapper.find('[data-testid="terminal-placeholder"]').text()
    expect(overlay()).toBe('Connecting...web')
    refuse('connection failed: Connection refused')
    await done.catch(() => {})
    await nextTick()
    expect(overlay()).toBe('Connection Failedwebconnection failed: Connection refused')
    expect(Terminal.instances).toEqual([])
  })

  it('carries typing, output, size changes and the end of the shell', async () => {
    const { wrapper, sessions, term } = await livePane()
    expect(term.options).toMatchObject({
      cursorBlink: true,
      cursorStyle: 'block',
      fontSize: 14,
      fontFamily: "'JetBrains Mono', monospace",
      scrollback: 5000,
      allowProposedApi: true,
    })
    expect(term.options.theme?.background).toBe('#0d1117')
    // The first fit reports the pane's real size; the remote side started at 80 by 24.
    expect(resizes()).toEqual([[120, 40]])
    expect(subscribedEvents().sort()).toEqual(['ssh://data/sess-1', 'ssh://status/sess-1'])

    // A character split across two events reaches the widget as the bytes that arrived, undecoded.
    const hello = Uint8Array.from(bytes('héllo'))
    emitEvent('ssh://data/sess-1', hello.subarray(0, 2))
    emitEvent('ssh://data/sess-1', hello.subarray(2))
    expect(term.written.every((chunk) => chunk instanceof Uint8Array)).toBe(true)
    expect(term.screenText()).toBe('héllo')

    term.type('é\r')
    expect(callsOf('ssh_write')).toEqual([{ sessionId: 'sess-1', data: [195, 169, 13] }])

    FitAddon.room = { cols: 100, rows: 30 }
    FakeResizeObserver.all[0].trigger()
    FakeResizeObserver.all[0].trigger() // same columns and rows: nothing to send
    expect(resizes()).toEqual([
      [120, 40],
      [100, 30],
    ])

    emitEvent('ssh://status/sess-1', { status: 'exited', message: 'exit code: 0' })
    expect(sessions.sessions.get('sess-1')!.status).toBe('exited')
    expect(term.screenText()).toBe('héllo\r\n\x1b[33m[exit code: 0]\x1b[0m\r\n')
    emitEvent('ssh://status/sess-1', { status: 'disconnected', message: 'connection closed' })
    expect(term.screenText().endsWith('\r\n\x1b[33m[connection closed]\x1b[0m\r\n')).toBe(true)

    wrapper.unmount()
    mounted = []
    expect(subscribedEvents()).toEqual([])
    expect(term.disposed).toBe(true)
    expect(FakeResizeObserver.all[0].observing).toBe(false)
  })

  it.each([
    { faceIn: true, textureClears: 0 },
    // Glyphs drawn before the face came are drawn again in it.
    { faceIn: false, textureClears: 1 },
  ])('measures its cells again once the page has drawn, leaving its options alone (face in: $faceIn)', async (c) => {
    Object.defineProperty(document, 'fonts', {
      value: { check: () => c.faceIn, load: () => Promise.resolve([]) },
      configurable: true,
    })
    try {
      const { term } = await livePane()
      await flushPromises()
      await new Promise((resolve) => requestAnimationFrame(resolve))
      expect(term.measures).toBe(1)
      // Each change of its options makes the widget's own renderer write its whole stylesheet anew,
      // and the web view keeps every sheet it parsed: a measure made by setting the font size up
      // and back cost every terminal two sheets more.
      expect(term.optionWrites).toEqual([])
      // Terminals of one font share their glyph texture, and the widget keeps a record of every
      // glyph a cleared one held: cleared for each new tab, it grew by hundreds a tab.
      expect(term.textureClears).toBe(c.textureClears)
    } finally {
      delete (document as unknown as { fonts?: unknown }).fonts
    }
  })

  it.each([
    { composited: true, webgl: true, renderer: 'webgl' },
    { composited: true, webgl: false, renderer: 'dom' },
    // Without compositing a WebGL canvas's frames reach the screen only with other repaints.
    { composited: false, webgl: true, renderer: 'dom' },
  ])('draws with the $renderer renderer (composited: $composited, WebGL: $webgl)', async (c) => {
    composited(c.composited)
    WebglAddon.available = c.webgl
    const gpu = c.renderer === 'webgl'
    const { wrapper, term } = await livePane()
    const container = wrapper.find('[data-testid="terminal-container"]')
    expect(container.attributes('data-renderer')).toBe(c.renderer)

    // A font change builds a fresh GPU renderer, or stays on the widget's own.
    useSettingsStore().fontSize = 16
    await nextTick()
    expect(container.attributes('data-renderer')).toBe(c.renderer)
    expect(WebglAddon.loaded.map((addon) => addon.disposed)).toEqual(gpu ? [true, false] : [])

    term.type('ls\r')
    expect(callsOf('ssh_write')).toEqual([{ sessionId: 'sess-1', data: bytes('ls\r') }])
  })

  it('falls back to its own renderer when the GPU context is lost', async () => {
    const { wrapper } = await livePane()
    WebglAddon.loaded[0].loseContext()
    expect(wrapper.find('[data-testid="terminal-container"]').attributes('data-renderer')).toBe('dom')
    expect(WebglAddon.loaded[0].disposed).toBe(true)
  })

  it('follows theme, font and scrollback at once, and keeps its cursor', async () => {
    const { term } = await livePane()
    const settings = useSettingsStore()
    const fitsBefore = FitAddon.fits
    settings.theme = 'light'
    settings.fontFamily = 'Fira Code'
    settings.fontSize = 18
    settings.cursorStyle = 'bar'
    settings.cursorBlink = false
    settings.scrollbackLines = 20000
    await nextTick()
    expect(term.options).toMatchObject({
      fontFamily: "'Fira Code', monospace",
      fontSize: 18,
      cursorStyle: 'block',
      cursorBlink: true,
      scrollback: 20000,
    })
    expect(term.options.theme?.background).toBe('#f5f5f5')
    expect(FitAddon.fits).toBe(fitsBefore + 1)
  })

  it('fits a pane that connected in the background when its tab is selected', async () => {
    const { sessions, term } = await livePane('sess-2')
    sessions.setActive('elsewhere')
    await nextTick()
    const fits = FitAddon.fits
    const focus = term.focusCount
    sessions.setActive('sess-2')
    await nextTick()
    await nextTick()
    expect(FitAddon.fits).toBe(fits + 1)
    expect(term.focusCount).toBeGreaterThan(focus)
  })
  it('keeps its size while hidden and fits once when shown again, to the room it has then', async () => {
    const { wrapper, sessions, term } = await livePane('sess-4')
    const pane = wrapper.element as HTMLElement
    const observer = FakeResizeObserver.all[0]
    expect(resizes()).toEqual([[120, 40]])
    // Its tab goes to the background: the container loses its box, and the window changes size.
    sessions.setActive('elsewhere')
    pane.style.display = 'none'
    observer.trigger()
    FitAddon.room = { cols: 90, rows: 20 }
    observer.trigger()
    useSettingsStore().fontSize = 18
    await nextTick()
    expect([term.cols, term.rows]).toEqual([120, 40])
    expect(resizes()).toEqual([[120, 40]])
    // Shown again: its box comes back (the observer sees it) and the tab is the active one.
    pane.style.display = ''
    observer.trigger()
    sessions.setActive('sess-4')
    await nextTick()
    await nextTick()
    expect(resizes()).toEqual([
      [120, 40],
      [90, 20],
    ])
  })

  it('leaves the keyboard to a dialog that is open when it connects or is fitted', async () => {
    const overlay = document.body.appendChild(document.createElement('div'))
    overlay.className = 'el-overlay'
    const { sessions, term } = await livePane('sess-5')
    sessions.setActive('sess-5')
    useSettingsStore().fontSize = 16
    await nextTick()
    await nextTick()
    await new Promise((done) => requestAnimationFrame(done))
    expect(term.focusCount).toBe(0)
    overlay.remove()
    sessions.focusTerminal()
    await nextTick()
    expect(term.focusCount).toBeGreaterThan(0)
  })

  it('takes the keyboard on a focus request only while its tab is the active one', async () => {
    const { sessions, term } = await livePane('sess-3')
    sessions.setActive('elsewhere')
    await nextTick()
    const focus = term.focusCount
    sessions.focusTerminal()
    await nextTick()
    expect(term.focusCount).toBe(focus)
    sessions.setActive('sess-3')
    await nextTick()
    const shown = term.focusCount
    sessions.focusTerminal()
    await nextTick()
    expect(term.focusCount).toBeGreaterThan(shown)
  })
})

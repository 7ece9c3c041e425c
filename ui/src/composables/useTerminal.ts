import { onBeforeUnmount, type Ref } from 'vue'
import { Terminal, type ITerminalOptions } from '@xterm/xterm'
import { FitAddon } from '@xterm/addon-fit'
import { WebglAddon } from '@xterm/addon-webgl'
import { invokeCommand, listenEvent, type UnlistenFn } from '../bridge'
import { useSettingsStore, type CursorStyle } from '../stores/settings'
import { useSessionStore, isPlaceholderId } from '../stores/session'
import { fontFamilyCss } from '../fonts/fontFaces'
import { createTerminalOutput, type TerminalOutput, type WidgetWrite } from './terminalOutput'
import { joinedWrites, WARM_UP } from './widgetWrites'
import { framePacing, type FramePacing } from './framePacing'
import { xtermThemeFromTokens } from '../theme/tokens'
import { copyText, terminalKeyFilter } from './terminalKeys'
import { overlayOpen } from './overlayFocus'

interface StatusPayload {
  status: string
  message: string
}

/** Which renderer draws a terminal: the GPU add-on, or the widget's own when WebGL is missing. */
export type TerminalRenderer = 'webgl' | 'dom'

// Where the end-to-end tests find the widget of a pane: the GPU renderer
// draws into a canvas, so the document holds none of the screen's text.
export const TERMINAL_HANDLE = 'pelornTerminal'

const ENDED_STATUSES = new Set(['disconnected', 'exited'])
const encoder = new TextEncoder()

/**
 * Whether the GPU renderer's frames reach the screen. Without compositing (WebKit started with
 * WEBKIT_DISABLE_COMPOSITING_MODE, or on a driver it cannot composite with) WebKit shows a WebGL
 * canvas's new frame only when something else on the page repaints: output that came without a
 * key press stayed invisible, and a full-screen program's picture outlived the program. WebKit
 * matches the 3D-transform media feature only while it composites.
 */
export function gpuRendererPaints(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(-webkit-transform-3d)').matches
}

/** The line printed when the shell ends: the backend's message in brackets, yellow, on a line of its own. */
export function endNotice(message: string): string {
  return `\r\n\x1b[33m[${message}]\x1b[0m\r\n`
}

/**
 * Binds one terminal widget to a session: typed input and size changes go to
 * the backend, the session's output and status events come back. The session
 * id is read at each use, so the pane's move from placeholder to real id is
 * followed without rebuilding the widget.
 */
export function useTerminal(sessionId: Ref<string>) {
  const settings = useSettingsStore()
  const sessions = useSessionStore()

  let term: Terminal | null = null
  let fitAddon: FitAddon | null = null
  let gpu: WebglAddon | null = null
  let toWidget: WidgetWrite | null = null
  let pacing: FramePacing | null = null
  let output: TerminalOutput | null = null
  let observer: ResizeObserver | null = null
  let container: HTMLElement | null = null
  let unlisteners: UnlistenFn[] = []
  let disposed = false

  const liveId = () => (sessionId.value && !isPlaceholderId(sessionId.value) ? sessionId.value : null)

  function write(bytes: Uint8Array | number[]): void {
    const id = liveId()
    if (!id) return
    invokeCommand('ssh_write', { sessionId: id, data: Array.from(bytes) }).catch(() => {})
  }

  // The session's output, into the widget as the bytes arrived (it decodes UTF-8 itself, also
  // across events), joined into larger writes and held back while the widget is behind. Whatever
  // else is printed into the pane goes the same way, so it never overtakes output still waiting.
  // While it is far behind, it draws only a few frames a second.
  function bindOutput(widget: Terminal): TerminalOutput {
    pacing = framePacing(widget)
    toWidget = joinedWrites(
      // A closed pane's widget still parses what it is handed and reports it parsed, so output
      // waiting for a later turn would go on being parsed for nothing: it is dropped instead.
      (data, parsed) => {
        if (!disposed) widget.write(data, parsed)
      },
      undefined,
      (behind) => pacing?.behind(behind),
      undefined,
      WARM_UP,
    )
    return createTerminalOutput(toWidget)
  }

  function loadGpuRenderer(): void {
    if (!term) return
    if (!gpuRendererPaints()) {
      container?.setAttribute('data-renderer', renderer())
      return
    }
    try {
      const addon = new WebglAddon()
      term.loadAddon(addon)
      // A lost context (driver reset, too many contexts) leaves a blank
      // canvas; the widget's own renderer takes over.
      addon.onContextLoss(() => {
        if (gpu === addon) dropGpuRenderer()
      })
      gpu = addon
    } catch {
      gpu = null
    }
    container?.setAttribute('data-renderer', renderer())
  }

  function dropGpuRenderer(): void {
    try {
      gpu?.dispose()
    } catch {
      // the add-on was half loaded; nothing more to release
    }
    gpu = null
    container?.setAttribute('data-renderer', renderer())
  }

  function renderer(): TerminalRenderer {
    return gpu ? 'webgl' : 'dom'
  }

  function copySelection(): void {
    const text = term?.getSelection()
    if (text) copyText(text)
  }

  // A dialog or menu that is open keeps the keyboard: a terminal that connects or is fitted
  // behind it does not take it away.
  function focusNowAndNextFrame(): void {
    const take = () => {
      if (!overlayOpen()) term?.focus()
    }
    take()
    requestAnimationFrame(take)
  }

  // A pane that is not shown (its tab is in the background) has no layout: the fit add-on reads the
  // hidden container's "100%" as 100 pixels and would shrink the terminal, and the server's pty
  // with it, to a few columns, re-wrapping every long line. It keeps its size until it is shown
  // again, when the size observer and the pane's activation fit it to what the window is then.
  function laidOut(): boolean {
    return !!container && container.getClientRects().length > 0
  }

  function fitOnly(): void {
    if (term && fitAddon && laidOut()) fitAddon.fit()
  }

  function fit(): void {
    fitOnly()
    focusNowAndNextFrame()
  }

  async function subscribe(id: string): Promise<void> {
    const track = (unlisten: UnlistenFn) => {
      if (disposed) void unlisten()
      else unlisteners.push(unlisten)
    }
    track(await listenEvent<Uint8Array>(`ssh://data/${id}`, (bytes) => output?.push(bytes), { bytes: true }))
    if (disposed) return
    track(
      await listenEvent<StatusPayload>(`ssh://status/${id}`, (payload) => {
        sessions.updateStatus(id, payload.status)
        if (ENDED_STATUSES.has(payload.status)) toWidget?.(encoder.encode(endNotice(payload.message)), () => {})
      }),
    )
  }

  function mount(element: HTMLElement): void {
    if (term) return
    container = element
    const options: ITerminalOptions = {
      cursorBlink: settings.cursorBlink,
      cursorStyle: settings.cursorStyle as CursorStyle,
      fontSize: settings.fontSize,
      fontFamily: fontFamilyCss(settings.fontFamily),
      theme: xtermThemeFromTokens(),
      scrollback: settings.scrollbackLines,
      allowProposedApi: true,
    }
    term = new Terminal(options)
    fitAddon = new FitAddon()
    term.loadAddon(fitAddon)
    term.open(element)
    output = bindOutput(term)
    Object.defineProperty(element, TERMINAL_HANDLE, { value: term, configurable: true })
    loadGpuRenderer()
    const keys = terminalKeyFilter(copySelection, (data) => term?.input(data))
    term.attachCustomKeyEventHandler(keys)
    term.textarea?.addEventListener('focus', keys.focused)

    term.onData((text) => write(encoder.encode(text)))
    // Mouse reports in legacy modes are single bytes, not UTF-8 text.
    term.onBinary((text) => write(Array.from(text, (ch) => ch.charCodeAt(0) & 0xff)))
    term.onResize(({ cols, rows }) => {
      const id = liveId()
      if (id) invokeCommand('ssh_resize', { sessionId: id, cols, rows }).catch(() => {})
    })

    fit()
    measureAgainSoon(settings.fontFamily, settings.fontSize)
    observer = new ResizeObserver(() => fitOnly())
    observer.observe(element)

    const id = liveId()
    if (id) subscribe(id).catch((err) => console.error(`Failed to subscribe to session ${id}:`, err))
  }

  // The widget measures its cells when it is created or given a new font, and again only after a
  // resize. That first measure can miss the face: the first terminal of the page measured the
  // fallback font, two pixels short a row, though the face had loaded, and drew more rows than its
  // pane holds until a resize happened to measure again; a face not yet loaded (the page's fonts
  // load when first used) does the same. So once the face is in and the page has drawn, it is
  // measured anew and fitted.
  function measureAgainSoon(family: string, size: number): void {
    const font = `${size}px ${fontFamilyCss(family)}`
    const faceWasIn = typeof document.fonts?.check === 'function' && document.fonts.check(font)
    const loaded = typeof document.fonts?.load === 'function' ? document.fonts.load(font) : Promise.resolve()
    loaded
      .catch(() => {})
      .then(() => requestAnimationFrame(() => {
        if (!term || term.options.fontFamily !== fontFamilyCss(family) || term.options.fontSize !== size) return
        measureCells(term, !faceWasIn)
        fitOnly()
      }))
  }

  // Through the widget's own measure, not an option change: every change of its options makes the
  // widget's own renderer write its whole stylesheet anew (hundreds of rules under a class of that
  // widget alone), and WebKit keeps what it parsed of every such sheet in caches it empties only
  // when memory runs short. A font size set up and back, which makes the widget measure too, cost
  // each terminal two sheets more: some 170 KiB of the web process a tab, until those caches filled.
  function measureCells(widget: Terminal, faceCameLate: boolean): void {
    const cells = (widget as unknown as { _core?: { _charSizeService?: { measure?: () => void } } })._core
      ?._charSizeService
    if (typeof cells?.measure !== 'function') {
      // A widget without that service still measures on a font change.
      const size = widget.options.fontSize ?? settings.fontSize
      widget.options.fontSize = size + 1
      widget.options.fontSize = size
      return
    }
    cells.measure()
    // What the GPU renderer drew before the face was in is drawn again in the face itself. Only
    // then: terminals of one font share their glyph texture, and the widget keeps a record of every
    // glyph a cleared texture held; cleared for each new tab, it grew by hundreds a tab.
    if (faceCameLate) widget.clearTextureAtlas()
    widget.refresh(0, widget.rows - 1)
  }

  function setTheme(): void {
    if (term) term.options.theme = xtermThemeFromTokens()
  }

  function setFont(family: string, size: number): void {
    if (!term) return
    term.options.fontFamily = fontFamilyCss(family)
    term.options.fontSize = size
    // The GPU renderer keeps a glyph atlas of the old font; a fresh one draws the new.
    if (gpu) {
      dropGpuRenderer()
      loadGpuRenderer()
    }
    // Only the fit: the change comes from the settings dialog, which keeps the keyboard.
    fitOnly()
    measureAgainSoon(family, size)
  }

  function setScrollback(lines: number): void {
    if (term) term.options.scrollback = lines
  }

  function dispose(): void {
    disposed = true
    for (const unlisten of unlisteners.splice(0)) void unlisten()
    output?.dispose()
    output = null
    toWidget = null
    pacing?.dispose()
    pacing = null
    observer?.disconnect()
    observer = null
    dropGpuRenderer()
    fitAddon?.dispose()
    term?.dispose()
    if (container) delete (container as unknown as Record<string, unknown>)[TERMINAL_HANDLE]
    fitAddon = null
    term = null
    container = null
  }

  onBeforeUnmount(dispose)

  return { mount, fit, focus: focusNowAndNextFrame, setTheme, setFont, setScrollback, dispose }
}

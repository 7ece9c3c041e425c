// Stand-ins for the terminal widget and its two add-ons, for tests that mock
// '@xterm/xterm', '@xterm/addon-fit' and '@xterm/addon-webgl' with this
// module. jsdom has neither layout nor WebGL, so the real widget could show
// nothing a test can read. The fake keeps what was written, lets a test type
// and resize, and says whether the GPU add-on loaded.
import type { ITerminalOptions } from '@xterm/xterm'

type Handler<T> = (value: T) => void

function emitter<T>() {
  const handlers: Handler<T>[] = []
  const on = (handler: Handler<T>) => {
    handlers.push(handler)
    return { dispose: () => void handlers.splice(handlers.indexOf(handler), 1) }
  }
  return { on, fire: (value: T) => handlers.forEach((h) => h(value)) }
}

interface Addon {
  activate(terminal: Terminal): void
  dispose(): void
}

export class Terminal {
  static instances: Terminal[] = []

  options: ITerminalOptions
  /** The options set after creation, by name, in order. */
  optionWrites: string[] = []
  /** How often the widget was asked to measure its cells (its own service, which the page reaches into). */
  measures = 0
  /** How often the GPU renderer's glyph texture was cleared. */
  textureClears = 0
  readonly _core = { _charSizeService: { measure: () => void this.measures++ } }
  cols = 80
  rows = 24
  element: HTMLElement | null = null
  written: (string | Uint8Array)[] = []
  disposed = false
  focusCount = 0
  /** The text a test has selected; the widget answers it from getSelection. */
  selection = ''
  keyFilter: ((event: KeyboardEvent) => boolean) | null = null
  private readonly data = emitter<string>()
  private readonly binary = emitter<string>()
  private readonly resized = emitter<{ cols: number; rows: number }>()

  constructor(options: ITerminalOptions = {}) {
    this.options = new Proxy(
      { ...options },
      {
        set: (target, key, value) => {
          this.optionWrites.push(String(key))
          return Reflect.set(target, key, value)
        },
      },
    )
    Terminal.instances.push(this)
  }

  loadAddon(addon: Addon): void {
    addon.activate(this)
  }
  open(element: HTMLElement): void {
    this.element = element
  }
  attachCustomKeyEventHandler(filter: (event: KeyboardEvent) => boolean): void {
    this.keyFilter = filter
  }
  getSelection(): string {
    return this.selection
  }
  onData = this.data.on
  onBinary = this.binary.on
  onResize = this.resized.on
  write(data: string | Uint8Array, parsed?: () => void): void {
    this.written.push(data)
    parsed?.()
  }
  focus(): void {
    this.focusCount++
  }
  clearTextureAtlas(): void {
    this.textureClears++
  }
  refresh(): void {}
  resize(cols: number, rows: number): void {
    if (cols === this.cols && rows === this.rows) return
    this.cols = cols
    this.rows = rows
    this.resized.fire({ cols, rows })
  }
  dispose(): void {
    this.disposed = true
  }

  /** What the user typed, as the widget reports it. */
  type(text: string): void {
    this.data.fire(text)
  }
  /** Everything written so far, decoded as the widget would show it. */
  screenText(): string {
    const decoder = new TextDecoder()
    return this.written.map((chunk) => (typeof chunk === 'string' ? chunk : decoder.decode(chunk, { stream: true }))).join('')
  }
}

export class FitAddon implements Addon {
  /** The size the container offers; a test changes it to simulate a window resize. */
  static room = { cols: 120, rows: 40 }
  static fits = 0
  private terminal: Terminal | null = null

  activate(terminal: Terminal): void {
    this.terminal = terminal
  }
  fit(): void {
    FitAddon.fits++
    this.terminal?.resize(FitAddon.room.cols, FitAddon.room.rows)
  }
  dispose(): void {}
}

export class WebglAddon implements Addon {
  /** Whether the display offers WebGL2; the real add-on throws without it. */
  static available = true
  static loaded: WebglAddon[] = []
  disposed = false
  private readonly lost = emitter<void>()

  activate(): void {
    if (!WebglAddon.available) throw new Error('WebGL2 not supported')
    WebglAddon.loaded.push(this)
  }
  onContextLoss = this.lost.on
  loseContext(): void {
    this.lost.fire()
  }
  dispose(): void {
    this.disposed = true
  }
}

export function resetFakeTerminal(): void {
  Terminal.instances = []
  FitAddon.room = { cols: 120, rows: 40 }
  FitAddon.fits = 0
  WebglAddon.available = true
  WebglAddon.loaded = []
}

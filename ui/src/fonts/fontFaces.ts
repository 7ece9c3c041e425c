import { invokeCommand } from '../bridge'

/** One custom font file in the fonts folder, as the backend lists it. */
export interface FontInfo {
  name: string
  fileName: string
  path: string
  size: number
}

export const builtinFontFamilies = [
  'JetBrains Mono',
  'Fira Code',
  'Cascadia Code',
  'Source Code Pro',
  'Hack',
  'IBM Plex Mono',
] as const

export const defaultFontFamily = 'JetBrains Mono'

/** The largest font file the backend stores; checked before a chosen file is read. */
export const maxFontFileBytes = 32 * 1024 * 1024
export const fontTooLargeText = 'Font file too large (max 32 MiB)'

export function fontFamilyCss(name: string): string {
  return `'${name}', monospace`
}

const loadedFontFaces = new Map<string, FontFace>()

/** Registers a custom font's face under its family name; a failure is only logged. */
export async function loadCustomFont(font: FontInfo): Promise<void> {
  if (loadedFontFaces.has(font.name)) return
  try {
    const bytes = await invokeCommand<Uint8Array<ArrayBuffer>>('fonts_read', { fileName: font.fileName }, { bytes: true })
    // The web view's font loader sniffs the real format, so one declared type
    // serves all four accepted kinds.
    const blob = new Blob([bytes], { type: 'font/woff2' })
    const face = new FontFace(font.name, `url(${URL.createObjectURL(blob)})`)
    await face.load()
    document.fonts.add(face)
    loadedFontFaces.set(font.name, face)
  } catch (err) {
    console.warn(`Failed to load custom font ${font.name}:`, err)
  }
}

export function unloadCustomFont(name: string): void {
  const face = loadedFontFaces.get(name)
  if (!face) return
  document.fonts.delete(face)
  loadedFontFaces.delete(name)
}

/** Loads every font at once and waits for all of them, failures included. */
export async function loadFontFaces(fonts: FontInfo[]): Promise<void> {
  await Promise.allSettled(fonts.map(loadCustomFont))
}

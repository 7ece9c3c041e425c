import { describe, expect, it } from 'vitest'

// The page registers none of the kit's components for the whole app: a template's kit tag without
// its import renders as an unknown element, and a component whose style sheet is missing renders
// unstyled. Neither fails loudly, so every source is read here.
const sources = import.meta.glob<string>('./**/*.vue', { query: '?raw', import: 'default', eager: true })
const styles = import.meta.glob<string>('./kit.ts', { query: '?raw', import: 'default', eager: true })['./kit.ts']!

const pascal = (tag: string) => tag.replace(/(^|-)([a-z])/g, (_, _dash, c: string) => c.toUpperCase())

describe('component kit', () => {
  const used = Object.entries(sources).map(([file, text]) => {
    const script = text.match(/<script setup[^>]*>([\s\S]*?)<\/script>/)?.[1] ?? ''
    const imported = new Set(
      [...script.matchAll(/import\s*\{([^}]*)\}\s*from\s*'element-plus'/g)].flatMap((m) => m[1]!.split(',').map((n) => n.trim())),
    )
    const tags = [...new Set([...text.matchAll(/<el-([a-z-]+)/g)].map((m) => m[1]!))]
    return { file, imported, tags }
  })

  it('finds the kit in use', () => {
    expect(used.some((u) => u.tags.includes('button'))).toBe(true)
  })

  it('imports each kit tag a template uses, in the same file', () => {
    const missing = used.flatMap(({ file, imported, tags }) =>
      tags.filter((tag) => !imported.has(`El${pascal(tag)}`)).map((tag) => `${file}: <el-${tag}>`),
    )
    expect(missing).toEqual([])
  })

  it('carries the style sheet of each kit tag in use', () => {
    const tags = new Set(used.flatMap((u) => u.tags))
    const unstyled = [...tags].filter((tag) => !styles.includes(`element-plus/es/components/${tag}/style/css`))
    expect(unstyled).toEqual([])
  })
})

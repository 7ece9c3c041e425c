// The package's copyright file against what the program carries (deb_package_test.sh runs this with
// node --test): the machine-readable format, Pelorn's own licence for the whole tree, and for every
// npm package whose code, styles or fonts the page's bundle holds, a paragraph with the full text of
// that package's own licence files; every font face the page embeds comes with its licences.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { basename, join } from 'node:path'
import { describe, test } from 'node:test'
import { brotliDecompressSync } from 'node:zlib'

const copyrightPath = process.env.PELORN_COPYRIGHT
const noticesDir = process.env.PELORN_PAGE_NOTICES_DIR
const distDir = process.env.PELORN_DIST_DIR
const sourceDir = process.env.PELORN_SOURCE_DIR
const FORMAT = 'https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'

// The libraries and the fonts the window is made of; the bundle's record must hold each of them.
const EXPECTED_PACKAGES = ['vue', 'pinia', 'vue-i18n', 'element-plus', '@xterm/xterm', 'tailwindcss']
// The page's font faces by the name of their file in the page, with the licences each comes under
// and a sentence of each licence's text.
const LICENCE_TEXTS = {
  'OFL-1.1': 'This Font Software is licensed under the SIL Open Font License, Version 1.1.',
  Expat: 'Permission is hereby granted, free of charge, to any person obtaining a copy',
  'Bitstream-Vera': 'BITSTREAM VERA LICENSE',
}
const FONT_LICENCES = {
  'JetBrainsMono-Regular': ['OFL-1.1'],
  'FiraCode-Regular': ['OFL-1.1'],
  'CascadiaCode-Regular': ['OFL-1.1'],
  'SourceCodePro-Regular': ['OFL-1.1'],
  'IBMPlexMono-Regular': ['OFL-1.1'],
  'Hack-Regular': ['Expat', 'Bitstream-Vera'],
}

// The table tags a WOFF2 file names by number (its "known tags"), in order.
const WOFF2_TAGS = [
  'cmap', 'head', 'hhea', 'hmtx', 'maxp', 'name', 'OS/2', 'post', 'cvt ', 'fpgm', 'glyf', 'loca', 'prep', 'CFF ',
  'VORG', 'EBDT', 'EBLC', 'gasp', 'hdmx', 'kern', 'LTSH', 'PCLT', 'VDMX', 'vhea', 'vmtx', 'BASE', 'GDEF', 'GPOS',
  'GSUB', 'EBSC', 'JSTF', 'MATH', 'CBDT', 'CBLC', 'COLR', 'CPAL', 'SVG ', 'sbix', 'acnt', 'avar', 'bdat', 'bloc',
  'bsln', 'cvar', 'fdsc', 'feat', 'fmtx', 'fvar', 'gvar', 'hsty', 'just', 'lcar', 'mort', 'morx', 'opbd', 'prop',
  'trak', 'Zapf', 'Silf', 'Glat', 'Gloc', 'Feat', 'Sill',
]

// The copyright notice a WOFF2 font carries itself: the Windows entry with name id 0 of its name
// table. The tables follow each other, Brotli-compressed as one stream, after the table directory.
function fontCopyrightNotice(path) {
  const font = readFileSync(path)
  assert.equal(font.toString('latin1', 0, 4), 'wOF2', `${path} is no WOFF2 file`)
  let at = 48
  const base128 = () => {
    let value = 0
    for (let i = 0; i < 5; i++) {
      const byte = font[at++]
      value = value * 128 + (byte & 0x7f)
      if (!(byte & 0x80)) return value
    }
    throw new Error(`${path}: a length longer than five bytes`)
  }
  const tables = []
  for (let i = 0, count = font.readUInt16BE(12); i < count; i++) {
    const flags = font[at++]
    let tag = WOFF2_TAGS[flags & 0x3f]
    if ((flags & 0x3f) === 0x3f) {
      tag = font.toString('latin1', at, at + 4)
      at += 4
    }
    const length = base128()
    // glyf and loca are transformed under version 0, every other table under any other version.
    const transformed = tag === 'glyf' || tag === 'loca' ? flags >> 6 === 0 : flags >> 6 !== 0
    tables.push({ tag, length: transformed ? base128() : length })
  }
  const data = brotliDecompressSync(font.subarray(at, at + font.readUInt32BE(20)))
  let offset = 0
  for (const { tag, length } of tables) {
    if (tag === 'name') {
      const name = data.subarray(offset, offset + length)
      const strings = name.readUInt16BE(4)
      for (let record = 6; record < 6 + 12 * name.readUInt16BE(2); record += 12) {
        if (name.readUInt16BE(record) !== 3 || name.readUInt16BE(record + 6) !== 0) continue
        const start = strings + name.readUInt16BE(record + 10)
        return Buffer.from(name.subarray(start, start + name.readUInt16BE(record + 8))).swap16().toString('utf16le')
      }
    }
    offset += length
  }
  throw new Error(`${path} carries no copyright notice`)
}

// A text as the copyright file must carry it: line ends and trailing blanks do not count.
function normalized(text) {
  return text
    .replace(/\r\n?/g, '\n')
    .split('\n')
    .map((line) => line.trimEnd())
    .join('\n')
    .trim()
}

// The paragraphs of a deb822 file as maps from field name to value; a continuation line gives its
// text without the leading space, " ." an empty line.
function paragraphs(text) {
  const result = []
  let paragraph = null
  let field = null
  for (const [index, line] of text.split('\n').entries()) {
    if (line.trim() === '') {
      paragraph = null
      continue
    }
    if (/^\s/.test(line)) {
      assert.ok(field, `line ${index + 1} continues no field`)
      paragraph[field] += '\n' + (line.trim() === '.' ? '' : line.slice(1))
      continue
    }
    const match = /^([!-9;-~][!-9;-~]*):(.*)$/.exec(line)
    assert.ok(match, `line ${index + 1} is neither a field nor a continuation: ${JSON.stringify(line)}`)
    if (!paragraph) result.push((paragraph = {}))
    field = match[1]
    assert.equal(paragraph[field], undefined, `line ${index + 1}: ${field} twice in one paragraph`)
    paragraph[field] = match[2].trim()
  }
  return result
}

function licenceOf(paragraph) {
  const [name, ...text] = paragraph.License.split('\n')
  return { name, text: text.join('\n') }
}

function packageDirOf(file) {
  const at = file.lastIndexOf('node_modules/')
  const rest = file.slice(at + 'node_modules/'.length).split('/')
  return file.slice(0, at) + 'node_modules/' + rest.slice(0, rest[0].startsWith('@') ? 2 : 1).join('/')
}

// A font file's name in the page without the content hash the build adds.
function faceOf(name) {
  return name.replace(/-[\w-]{8}\.woff2$/, '')
}

function sha256(path) {
  return createHash('sha256').update(readFileSync(path)).digest('hex')
}

describe('the copyright file', () => {
  assert.ok(copyrightPath && noticesDir && distDir && sourceDir, 'run through deb_package_test.sh')
  const [header, ...files] = paragraphs(readFileSync(copyrightPath, 'utf8'))
  const byPattern = new Map(files.map((p) => [p.Files, p]))

  test("is in the machine-readable format, with Pelorn's licence for the whole tree", () => {
    assert.equal(header.Format, FORMAT)
    assert.ok(header['Upstream-Name'])
    assert.ok(files.length > 1)
    for (const paragraph of files) {
      for (const field of ['Files', 'Copyright', 'License']) assert.ok(paragraph[field], `${field} in ${paragraph.Files}`)
      assert.notEqual(licenceOf(paragraph).text.trim(), '', `${paragraph.Files} has no licence text`)
    }
    const own = byPattern.get('*')
    assert.ok(own, 'no paragraph for the whole tree')
    assert.equal(licenceOf(own).name, 'Expat')
    assert.equal(normalized(licenceOf(own).text), normalized(readFileSync(join(sourceDir, 'LICENSE'), 'utf8')))
  })

  test('calls the MIT text Expat, as the format asks, never by the name it takes for ambiguous', () => {
    for (const paragraph of files) {
      const { name, text } = licenceOf(paragraph)
      const names = name.split(/ and | or | with /)
      assert.ok(!names.includes('MIT'), `${paragraph.Files}: License: ${name}`)
      // Licence files wrap the text at different widths.
      const words = text.replace(/\s+/g, ' ')
      if (names.includes('Expat')) assert.ok(words.includes(LICENCE_TEXTS.Expat), `${paragraph.Files}: no Expat text`)
    }
  })

  test("covers every npm package of the page's bundle with the text of its own licence files", () => {
    const record = JSON.parse(readFileSync(join(noticesDir, 'bundle.json'), 'utf8'))
    const dirs = new Set([...record.files.map(packageDirOf), ...Object.values(record.helpers)])
    for (const name of EXPECTED_PACKAGES) {
      assert.ok([...dirs].some((dir) => dir.endsWith(`node_modules/${name}`)), `the bundle's record lacks ${name}`)
    }
    for (const dir of dirs) {
      const paragraph = byPattern.get(`${dir}/*`)
      assert.ok(paragraph, `no paragraph for ${dir}`)
      const manifest = JSON.parse(readFileSync(join(sourceDir, dir, 'package.json'), 'utf8'))
      assert.equal(paragraph.Comment, `${manifest.name} ${manifest.version}`)
      const licenceFiles = readdirSync(join(sourceDir, dir)).filter((name) => /^(licen[cs]e|copying)([-._].*)?$/i.test(name))
      assert.ok(licenceFiles.length > 0, `${dir} ships no licence file`)
      const text = normalized(licenceOf(paragraph).text)
      for (const name of licenceFiles) {
        const own = normalized(readFileSync(join(sourceDir, dir, name), 'utf8'))
        assert.ok(text.includes(own), `${dir}/*: the text of its ${name} is not there`)
      }
    }
  })

  test('names the licences of every font face the page embeds, with their text', () => {
    const assets = join(distDir, 'assets')
    const fonts = readdirSync(assets).filter((name) => name.endsWith('.woff2'))
    assert.deepEqual(fonts.map(faceOf).sort(), Object.keys(FONT_LICENCES).sort())
    // Where each face came from: the installed package file with the same bytes.
    const modules = join(sourceDir, 'ui', 'node_modules')
    const candidates = readdirSync(modules, { recursive: true }).filter((name) => name.endsWith('.woff2'))
    for (const font of fonts) {
      const path = join(assets, font)
      const size = statSync(path).size
      const digest = sha256(path)
      const source = candidates.find((name) => statSync(join(modules, name)).size === size && sha256(join(modules, name)) === digest)
      assert.ok(source, `${font} is no file of an installed package`)
      const dir = packageDirOf(join('ui', 'node_modules', source))
      const paragraph = byPattern.get(`${dir}/*`)
      assert.ok(paragraph, `no paragraph for ${dir}, where ${font} comes from`)
      const { name, text } = licenceOf(paragraph)
      for (const licence of FONT_LICENCES[faceOf(font)]) {
        assert.ok(name.split(/ and | or /).includes(licence), `${basename(dir)}: ${licence} is not in ${name}`)
        assert.ok(text.includes(LICENCE_TEXTS[licence]), `${basename(dir)}: no ${licence} text`)
      }
      // The holders as the font itself names them (one notice per holder, " / " between them),
      // not those of the catalogue the package took it from.
      const holders = paragraph.Copyright.split('\n').map((line) => line.trim())
      for (const notice of fontCopyrightNotice(path).split(' / ')) {
        assert.ok(holders.includes(notice), `${basename(dir)}/*: Copyright names ${JSON.stringify(holders)}, ${font} itself ${JSON.stringify(notice)}`)
      }
    }
  })
})

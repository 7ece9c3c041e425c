// The npm packages whose code, styles or files the page's bundle holds, with their licence files as
// they ship them. The executable carries the bundle, and the bundler drops the notices that most of
// those licences ask to go with every copy: the package's copyright file carries them instead.
//
// With PELORN_PAGE_NOTICES_DIR set, `vite build` writes two files there:
//   copyright    one paragraph of a machine-readable Debian copyright file per package, its
//                licence files' text in full
//   bundle.json  what the bundle was found to hold: every file from a package, and the package of
//                every helper the bundler wrote in itself
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { isCSSRequest } from 'vite'

// Helpers the bundler and its plugins add as virtual modules, by the package whose code they are.
// One that is not here stops the build, so that no code reaches the bundle without its notice.
const HELPER_PACKAGES = [
  ['\0vite/', 'vite'],
  ['\0rolldown/', 'rolldown'],
  ['\0plugin-vue:', '@vitejs/plugin-vue'],
]

// Packages whose package.json names no licence (npm's "SEE LICENSE IN ..."), named as their
// licence file states them.
const LICENCE_NAMES = {
  'hack-font': 'Expat and Bitstream-Vera',
}
// SPDX names that the copyright format spells its own way: it takes "MIT" for any of the several
// licences known by that name, and calls the one SPDX means by it Expat.
const SHORT_NAMES = {
  MIT: 'Expat',
}

// The copyright holders of each font the bundle carries, by the package it comes from, in the words
// of the font file's own copyright notice. The font packages ship the licence file of the
// catalogue they repackage the fonts from, whose notice names the catalogue ("Google Inc.") or
// runs every file's notice together, rather than the font's own holders. A package whose font
// the bundle carries needs an entry here, and an entry needs such a package: the build stops
// otherwise.
const FONT_HOLDERS = {
  '@fontsource/cascadia-code': ['© 2021 Microsoft Corporation. All Rights Reserved.'],
  '@fontsource/fira-code': ['Copyright 2014-2020 The Fira Code Project Authors (https://github.com/tonsky/FiraCode)'],
  '@fontsource/ibm-plex-mono': ['Copyright 2017 IBM Corp. All rights reserved.'],
  '@fontsource/jetbrains-mono': [
    'Copyright 2020 The JetBrains Mono Project Authors (https://github.com/JetBrains/JetBrainsMono)',
  ],
  '@fontsource/source-code-pro': ['© 2023 Adobe (http://www.adobe.com/), with Reserved Font Name ‘Source’'],
  'hack-font': [
    'Copyright (c) 2018 Source Foundry Authors',
    'Copyright (c) 2003 by Bitstream, Inc. All Rights Reserved.',
  ],
}
const FONT_FILE = /\.(woff2?|ttf|otf)$/i

const LICENCE_FILE = /^(licen[cs]e|copying)([-._].*)?$/i
// A notice line of a licence file ("Copyright (c) 2018 ...", "Copyright OpenJS Foundation ..."), not
// one of the licence's own sentences about copyright holders.
const COPYRIGHT_NOTICE = /^(?:Copyright|©)(?:\s+\(c\)|\s*©)?\s+(?!Holder)(?:\d|by\s|[A-Z])/
const CSS_IMPORT = /@import\s+(?:url\(\s*)?["']([^"']+)["']/g
const VUE_STYLE_BLOCK = /<style\b[^>]*>([\s\S]*?)<\/style>/g

function packageDirOf(file) {
  const at = file.lastIndexOf('/node_modules/')
  if (at < 0) return null
  const rest = file.slice(at + '/node_modules/'.length).split('/')
  const nameParts = rest[0].startsWith('@') ? 2 : 1
  return file.slice(0, at) + '/node_modules/' + rest.slice(0, nameParts).join('/')
}

// A bare specifier's package folder, found as Node finds it: in node_modules of the importer's
// folder or of the nearest folder above it that has one.
function findPackage(name, fromDir) {
  for (let dir = fromDir; ; dir = dirname(dir)) {
    const candidate = join(dir, 'node_modules', name)
    if (existsSync(join(candidate, 'package.json'))) return candidate
    if (dirname(dir) === dir) return null
  }
}

function cssOf(file) {
  const text = readFileSync(file, 'utf8')
  if (!file.endsWith('.vue')) return text
  return [...text.matchAll(VUE_STYLE_BLOCK)].map((m) => m[1]).join('\n')
}

// The style sheets a sheet imports. Tailwind's plugin and Vite inline them where the @import stood,
// so they never become modules of the bundle; their content is in its style sheet all the same.
function cssImports(file) {
  const found = []
  for (const [, specifier] of cssOf(file).matchAll(CSS_IMPORT)) {
    if (/^[a-z]+:/i.test(specifier)) continue // a URL the page would load itself
    if (specifier.startsWith('.') || specifier.startsWith('/')) {
      found.push(resolve(dirname(file), specifier))
      continue
    }
    const parts = specifier.split('/')
    const name = parts.slice(0, specifier.startsWith('@') ? 2 : 1).join('/')
    const dir = findPackage(name, dirname(file))
    if (!dir) throw new Error(`${file} imports ${specifier}, which is not installed`)
    const subpath = parts.slice(name.split('/').length).join('/')
    const manifest = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'))
    const entry = subpath || manifest.style || manifest.exports?.['.']?.style
    if (!entry) throw new Error(`${file} imports ${specifier}, which names no style sheet`)
    found.push(resolve(dir, entry))
  }
  return found
}

function licenceName(manifest) {
  if (LICENCE_NAMES[manifest.name]) return LICENCE_NAMES[manifest.name]
  const spdx = typeof manifest.license === 'string' ? manifest.license.replace(/^\((.*)\)$/, '$1') : ''
  if (!/^[\w.+-]+(?: (?:AND|OR|WITH) [\w.+-]+)*$/.test(spdx)) {
    throw new Error(`${manifest.name}: its package.json names no licence (${JSON.stringify(manifest.license)})`)
  }
  // The copyright format writes the operators in lower case.
  return spdx
    .split(' ')
    .map((word) => (/^(AND|OR|WITH)$/.test(word) ? word.toLowerCase() : (SHORT_NAMES[word] ?? word)))
    .join(' ')
}

// Text as the continuation lines of a field: each line indented by a space, an empty one as " .".
function continuation(text) {
  return text
    .replace(/\r\n?/g, '\n')
    .replace(/\s+$/, '')
    .split('\n')
    .map((line) => (line.trim() === '' ? ' .' : ' ' + line.trimEnd()))
    .join('\n')
}

function authorOf(manifest) {
  return typeof manifest.author === 'string' ? manifest.author : manifest.author?.name
}

function manifestOf(dir) {
  return JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'))
}

function paragraphFor(dir, sourceRoot) {
  const manifest = manifestOf(dir)
  const files = readdirSync(dir)
    .filter((name) => LICENCE_FILE.test(name))
    .sort()
  if (files.length === 0) throw new Error(`${manifest.name} ships no licence file in ${dir}`)
  const texts = files.map((name) => readFileSync(join(dir, name), 'utf8'))
  const notices = FONT_HOLDERS[manifest.name] ?? [
    ...new Set(
      texts
        .flatMap((text) => text.split(/\r?\n/))
        .map((line) => line.trim())
        .filter((line) => COPYRIGHT_NOTICE.test(line)),
    ),
  ]
  if (notices.length === 0 && authorOf(manifest)) notices.push(authorOf(manifest))
  if (notices.length === 0) throw new Error(`${manifest.name}: no copyright notice in ${files.join(', ')}`)
  return [
    `Files: ${relative(sourceRoot, dir)}/*`,
    `Copyright: ${notices[0]}`,
    ...notices.slice(1).map((line) => ' ' + line),
    `Comment: ${manifest.name} ${manifest.version}`,
    `License: ${licenceName(manifest)}`,
    continuation(texts.join('\n\n')),
  ].join('\n')
}

export function bundleNotices() {
  const outDir = process.env.PELORN_PAGE_NOTICES_DIR
  let root = ''
  return {
    name: 'pelorn-bundle-notices',
    apply: 'build',
    configResolved(config) {
      root = config.root
    },
    generateBundle(_options, bundle) {
      if (!outDir) return
      const files = new Set()
      const helpers = {}
      const sheets = []
      for (const output of Object.values(bundle)) {
        if (output.type === 'asset') {
          for (const name of output.originalFileNames) files.add(resolve(root, name))
          continue
        }
        for (const [id, module] of Object.entries(output.modules)) {
          if (id.startsWith('\0')) {
            const helper = HELPER_PACKAGES.find(([prefix]) => id.startsWith(prefix))
            const dir = helper && findPackage(helper[1], root)
            if (!dir) throw new Error(`the bundle holds ${JSON.stringify(id)}, which no installed package is known to make`)
            helpers[id] = dir
            continue
          }
          const file = id.replace(/\?.*$/, '')
          // A style sheet's module renders no code: its rules go to the page's one style sheet.
          if (isCSSRequest(id)) sheets.push(file)
          else if (module.renderedLength > 0) files.add(file)
        }
      }
      for (const seen = new Set(); sheets.length > 0; ) {
        const sheet = sheets.pop()
        if (seen.has(sheet)) continue
        seen.add(sheet)
        files.add(sheet)
        sheets.push(...cssImports(sheet))
      }

      const packageDirs = new Set(Object.values(helpers))
      const fontPackages = new Set()
      for (const file of files) {
        const dir = packageDirOf(file)
        if (dir) packageDirs.add(dir)
        else if (relative(root, file).startsWith('..')) throw new Error(`the bundle holds ${file}, outside the page`)
        if (FONT_FILE.test(file)) {
          const name = dir ? manifestOf(dir).name : relative(root, file)
          if (!FONT_HOLDERS[name]) throw new Error(`the bundle holds the font ${file}, whose holders FONT_HOLDERS does not name`)
          fontPackages.add(name)
        }
      }
      for (const name of Object.keys(FONT_HOLDERS)) {
        if (!fontPackages.has(name)) throw new Error(`FONT_HOLDERS names ${name}, whose font the bundle does not hold`)
      }
      // The copyright file names files by their path in the source tree, the page's parent folder.
      const sourceRoot = dirname(root)
      const paragraphs = [...packageDirs].sort().map((dir) => paragraphFor(dir, sourceRoot))
      mkdirSync(outDir, { recursive: true })
      writeFileSync(join(outDir, 'copyright'), paragraphs.join('\n\n') + '\n')
      const record = {
        files: [...files].filter(packageDirOf).map((file) => relative(sourceRoot, file)).sort(),
        helpers: Object.fromEntries(Object.entries(helpers).map(([id, dir]) => [id, relative(sourceRoot, dir)])),
      }
      writeFileSync(join(outDir, 'bundle.json'), JSON.stringify(record, null, 2) + '\n')
    },
  }
}

/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { bundleNotices } from './bundle-notices.mjs'

// Output names by source name. The font packages name their files by subset
// and weight; in the embedded asset table we want the family's regular-face
// name instead. The single style sheet is named after the entry, as the
// script is.
const assetStems: Record<string, string> = {
  'style.css': 'index',
  'jetbrains-mono-latin-400-normal.woff2': 'JetBrainsMono-Regular',
  'fira-code-latin-400-normal.woff2': 'FiraCode-Regular',
  'cascadia-code-latin-400-normal.woff2': 'CascadiaCode-Regular',
  'source-code-pro-latin-400-normal.woff2': 'SourceCodePro-Regular',
  'hack-regular.woff2': 'Hack-Regular',
  'ibm-plex-mono-latin-400-normal.woff2': 'IBMPlexMono-Regular',
}

export default defineConfig({
  plugins: [vue(), tailwindcss(), bundleNotices()],
  // The shell serves the page from the root of its own origin, so absolute
  // "/assets/..." references are what its asset table is keyed by.
  base: '/',
  // Everything the page loads goes through the bundle; a public folder would
  // add files the asset table does not expect.
  publicDir: false,
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    // Fonts must stay separate files that the style sheet refers to by name.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      output: {
        // The page's dynamic imports (what an idle window does not show) become chunks of their
        // own, served from the same asset table.
        codeSplitting: true,
        // Escaped, the scripts are plain ASCII: the script engine then keeps their source text at a
        // byte per character for the page's life, not two (one character past Latin-1 anywhere in a
        // chunk, such as a Chinese label, made the whole chunk two bytes a character).
        charset: 'ascii',
        entryFileNames: 'assets/[name]-[hash].js',
        assetFileNames: (asset) => {
          const source = asset.names[0] ?? ''
          const stem = assetStems[source]
          return stem ? `assets/${stem}-[hash][extname]` : 'assets/[name]-[hash][extname]'
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // The theme test reads the token sheet's text; other sheets stay stubbed.
    css: { include: [/tokens\.css/] },
    // The kit's per-component style entries import its style sheets; run through Vite like the
    // page's own sheets (Node cannot import a .css file).
    server: { deps: { inline: [/element-plus\/es\/components\/[^/]+\/style\//] } },
    setupFiles: ['src/testing/noNetwork.ts'],
    // Tests mount whole components in jsdom; when CTest runs them beside the native and end-to-end
    // tests on a busy machine, set-up alone can pass Vitest's 5 s default.
    testTimeout: 30_000,
  },
})

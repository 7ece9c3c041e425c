import type { Plugin } from 'vite'

export function bundleNotices(): Plugin

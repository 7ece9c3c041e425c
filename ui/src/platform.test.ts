import { describe, expect, it } from 'vitest'
import { platformClass } from './platform'

describe('platformClass', () => {
  it.each([
    ['MacIntel', 'platform-macos'],
    ['macintosh', 'platform-macos'],
    ['Win32', 'platform-windows'],
    ['windows', 'platform-windows'],
    ['Linux x86_64', 'platform-linux'],
    ['', 'platform-linux'],
    ['DarwinWinMac', 'platform-macos'], // "MAC" is tested before "WIN"
  ])('%j gives %s', (platform, expected) => {
    expect(platformClass(platform)).toBe(expected)
  })
})

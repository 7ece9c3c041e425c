import { beforeEach, describe, expect, it, vi } from 'vitest'
import { answerCommand, callsOf, resetFakeBridge } from '../testing/fakeBridge'
import { commandInputBytes, insertCommand } from './insertCommand'

vi.mock('../bridge', () => import('../testing/fakeBridge'))

const text = (bytes: number[] | null) => (bytes ? new TextDecoder().decode(new Uint8Array(bytes)) : null)

describe('typing an AI command into the terminal', () => {
  beforeEach(() => resetFakeBridge())

  it.each([
    ['  ls -la \n', 'ls -la'],
    ['echo héllo', 'echo héllo'],
    ['printf "a\tb"', 'printf "a\tb"'],
    ['ls\u001b[201~; rm -rf ~', 'ls[201~; rm -rf ~'],
    ['cat\u0003\u0004\u007f\u009b file', 'cat file'],
    ['ls\nrm -rf /', null],
    ['ls\r\nrm', null],
    ['\u0007', null],
    ['   ', null],
  ])('%j is typed as %j', (input, expected) => {
    expect(text(commandInputBytes(input))).toBe(expected)
  })

  it('writes to the active session only once its connection is made', () => {
    answerCommand('ssh_write', () => null)
    insertCommand('connecting-3', 'ls')
    insertCommand(null, 'ls')
    insertCommand('s-1', ' uptime \n')
    expect(callsOf('ssh_write')).toEqual([{ sessionId: 's-1', data: [...new TextEncoder().encode('uptime')] }])
  })
})

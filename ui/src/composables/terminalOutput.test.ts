import { describe, expect, it } from 'vitest'
import { createTerminalOutput, HOLD_ABOVE_BYTES, RESUME_BELOW_BYTES } from './terminalOutput'

// A widget that parses only when the test says so, as the real one does on later turns.
function slowWidget() {
  const queue: { data: Uint8Array; parsed: () => void }[] = []
  const written: Uint8Array[] = []
  return {
    written,
    write: (data: Uint8Array, parsed: () => void) => {
      written.push(data)
      queue.push({ data, parsed })
    },
    parse(n = queue.length) {
      for (const { parsed } of queue.splice(0, n)) parsed()
    },
  }
}

const MIB = 1024 * 1024
const chunk = (size: number) => new Uint8Array(size)
const settled = async (p: Promise<void> | undefined) => {
  let done = false
  void p?.then(() => (done = true))
  await Promise.resolve()
  await Promise.resolve()
  return done
}

describe('terminal output', () => {
  it('hands every chunk over in order and holds the session back only while far behind', async () => {
    const widget = slowWidget()
    const output = createTerminalOutput(widget.write)
    const chunks = Array.from({ length: HOLD_ABOVE_BYTES / MIB + 2 }, () => chunk(MIB))
    const answers = chunks.map((c) => output.push(c))
    // The very chunks, in order (compared by identity: they are megabytes each).
    expect(widget.written.length).toBe(chunks.length)
    expect(widget.written.every((c, i) => c === chunks[i])).toBe(true)
    // Up to the mark nothing is held; past it every push answers the same hold.
    const firstHeld = answers.findIndex(Boolean)
    expect(firstHeld).toBe(HOLD_ABOVE_BYTES / MIB)
    expect(answers[firstHeld + 1]).toBe(answers[firstHeld])
    expect(output.behind).toBe(chunks.length * MIB)

    // Parsing down to just above the resume mark keeps the hold; reaching it lets go.
    const hold = answers[firstHeld]
    widget.parse(chunks.length - RESUME_BELOW_BYTES / MIB - 1)
    expect(await settled(hold)).toBe(false)
    widget.parse(1)
    expect(await settled(hold)).toBe(true)
    expect(output.push(chunk(10))).toBeUndefined()
  })

  it('lets go of a hold when the widget goes away, and takes nothing more', async () => {
    const widget = slowWidget()
    const output = createTerminalOutput(widget.write)
    let hold: Promise<void> | undefined
    while (!hold) hold = output.push(chunk(MIB))
    output.dispose()
    expect(await settled(hold)).toBe(true)
    const count = widget.written.length
    expect(output.push(chunk(1))).toBeUndefined()
    expect(widget.written.length).toBe(count)
  })
})

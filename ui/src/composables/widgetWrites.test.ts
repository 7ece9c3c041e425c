import { describe, expect, it } from 'vitest'
import { joinedWrites } from './widgetWrites'

// A widget that parses only when the test says so, as the real one does on later turns.
function slowWidget() {
  const queue: { data: Uint8Array; parsed: () => void }[] = []
  return {
    queue,
    write: (data: Uint8Array, parsed: () => void) => queue.push({ data: data.slice(), parsed }),
    parseNext() {
      queue.shift()!.parsed()
    },
  }
}

const bytes = (...values: number[]) => Uint8Array.from(values)

// The page's later turns, run when the test says so.
function turns() {
  const due: (() => void)[] = []
  return {
    later: (fn: () => void) => due.push(fn),
    run() {
      while (due.length) due.shift()!()
    },
    get waiting() {
      return due.length
    },
  }
}

describe('joined widget writes', () => {
  it('writes at once to an idle widget, joins what comes while it parses, in order, within the limit', () => {
    const widget = slowWidget()
    const turn = turns()
    const write = joinedWrites(widget.write, 4, undefined, turn.later)
    const parsed: number[] = []
    const push = (id: number, data: Uint8Array) => write(data, () => parsed.push(id))

    push(1, bytes(1))
    expect(widget.queue.map((w) => [...w.data])).toEqual([[1]])
    push(2, bytes(2, 3))
    push(3, bytes(4))
    // One write in the widget at a time.
    expect(widget.queue.length).toBe(1)

    widget.parseNext()
    expect(parsed).toEqual([1])
    // The next write waits for a later turn, and what comes meanwhile joins it.
    expect(widget.queue.length).toBe(0)
    push(4, bytes(5, 6))
    push(5, bytes(7, 8, 9, 10, 11))
    turn.run()
    expect(widget.queue.map((w) => [...w.data])).toEqual([[2, 3, 4]])
    widget.parseNext()
    // Each event's own callback runs once its bytes are parsed.
    expect(parsed).toEqual([1, 2, 3])
    turn.run()
    expect(widget.queue.map((w) => [...w.data])).toEqual([[5, 6]])
    widget.parseNext()
    turn.run()
    // One event larger than the limit goes whole.
    expect(widget.queue.map((w) => [...w.data])).toEqual([[7, 8, 9, 10, 11]])
    widget.parseNext()
    expect(parsed).toEqual([1, 2, 3, 4, 5])
    // All parsed: nothing waits for a turn.
    expect(turn.waiting).toBe(0)
    expect(widget.queue.length).toBe(0)

    // Idle again: the next output (a keystroke's echo) goes in at once.
    push(6, bytes(12))
    expect(widget.queue.map((w) => [...w.data])).toEqual([[12]])
  })

  it('cuts the first output of a new widget into smaller writes, then joins up to the full limit', () => {
    const widget = slowWidget()
    const turn = turns()
    const write = joinedWrites(widget.write, 8, undefined, turn.later, { bytes: 5, writeBytes: 2 })
    const parsed: number[] = []
    write(bytes(1, 2, 3, 4, 5), () => parsed.push(1))
    write(bytes(6, 7, 8), () => parsed.push(2))
    const handed: number[][] = []
    while (widget.queue.length) {
      handed.push([...widget.queue[0].data])
      widget.parseNext()
      turn.run()
    }
    // The event's callback runs once, after its last piece; past the warm-up, writes join again.
    expect(handed).toEqual([[1, 2], [3, 4], [5], [6, 7, 8]])
    expect(parsed).toEqual([1, 2])
  })

  it('hands each joined write its own bytes when the join buffer is used again', () => {
    const handed: Uint8Array[] = []
    const pending: (() => void)[] = []
    const turn = turns()
    const write = joinedWrites(
      (data, parsed) => {
        handed.push(data)
        pending.push(parsed)
      },
      8,
      undefined,
      turn.later,
    )
    write(bytes(0), () => {})
    write(bytes(1, 2), () => {})
    write(bytes(3), () => {})
    pending.shift()!()
    turn.run()
    expect([...handed[1]]).toEqual([1, 2, 3])
    write(bytes(4), () => {})
    write(bytes(5, 6), () => {})
    pending.shift()!()
    turn.run()
    expect([...handed[2]]).toEqual([4, 5, 6])
  })

  it('tells when it falls behind a flood and when all is parsed again, never for an echo', () => {
    const widget = slowWidget()
    const heard: boolean[] = []
    const turn = turns()
    const write = joinedWrites(widget.write, 4, (behind) => heard.push(behind), turn.later)

    write(bytes(1), () => {})
    widget.parseNext()
    expect(heard).toEqual([])

    write(bytes(1), () => {})
    write(bytes(2), () => {})
    write(bytes(3), () => {})
    widget.parseNext()
    turn.run()
    // A joined write of half the limit or more: output comes faster than it is parsed.
    expect(heard).toEqual([true])
    write(bytes(4, 5, 6), () => {})
    widget.parseNext()
    turn.run()
    expect(heard).toEqual([true])
    widget.parseNext()
    expect(heard).toEqual([true, false])

    write(bytes(7), () => {})
    widget.parseNext()
    expect(heard).toEqual([true, false])
  })
})

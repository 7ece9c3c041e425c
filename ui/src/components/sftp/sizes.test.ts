import { describe, expect, it } from 'vitest'
import { dialogSizeText, listSizeText, transferSizeText } from './sizes'

describe('size texts', () => {
  it.each([
    // bytes, remote list, file-info dialog, transfers list
    [0, '-', '0 B', '0 B'],
    [512, '512 B', '512 B', '512.0 B'],
    [1023, '1023 B', '1023 B', '1023.0 B'],
    [1024, '1.0 KB', '1 KB', '1.0 KB'],
    [1536, '1.5 KB', '1.5 KB', '1.5 KB'],
    [1_048_575, '1024.0 KB', '1024 KB', '1024.0 KB'],
    [1_048_576, '1.0 MB', '1 MB', '1.0 MB'],
    [2_097_152, '2.0 MB', '2 MB', '2.0 MB'],
    [1_234_567, '1.2 MB', '1.18 MB', '1.2 MB'],
    [2 * 1024 ** 4, '2.0 TB', '2048 GB', '2048.0 GB'],
  ])('%d bytes read %j, %j and %j', (bytes, list, dialog, transfer) => {
    expect([listSizeText(bytes), dialogSizeText(bytes), transferSizeText(bytes)]).toEqual([list, dialog, transfer])
  })
})

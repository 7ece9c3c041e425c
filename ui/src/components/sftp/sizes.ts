// The three ways the file panes write a byte count; 1 KB is 1024 bytes.

function scaled(bytes: number, units: readonly string[]): { value: number; unit: string; index: number } {
  let value = bytes
  let index = 0
  while (value >= 1024 && index < units.length - 1) {
    value /= 1024
    index++
  }
  return { value, unit: units[index], index }
}

/** The remote list's size column: "-" for nothing, whole bytes, one decimal above. */
export function listSizeText(bytes: number): string {
  if (bytes === 0) return '-'
  const { value, unit, index } = scaled(bytes, ['B', 'KB', 'MB', 'GB', 'TB'])
  return `${index === 0 ? value : value.toFixed(1)} ${unit}`
}

/** The file-info dialog's size: at most two decimals, trailing zeros dropped. */
export function dialogSizeText(bytes: number): string {
  if (bytes === 0) return '0 B'
  const { value, unit } = scaled(bytes, ['B', 'KB', 'MB', 'GB'])
  return `${Number(value.toFixed(2))} ${unit}`
}

/** The transfers list's sizes: always one decimal. */
export function transferSizeText(bytes: number): string {
  if (bytes === 0) return '0 B'
  const { value, unit } = scaled(bytes, ['B', 'KB', 'MB', 'GB'])
  return `${value.toFixed(1)} ${unit}`
}

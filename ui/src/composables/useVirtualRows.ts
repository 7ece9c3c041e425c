import { computed, onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue'

const OVERSCAN = 10

/**
 * A list of fixed-height rows of which only those in view (and a few around
 * them) exist in the page: a folder of many thousand entries paints and
 * scrolls as fast as a short one. The rows go between two spacers that keep
 * the scroll height of the whole list.
 */
export function useVirtualRows<T>(items: Ref<readonly T[]>, rowHeight: number, resetOn: () => unknown) {
  const viewport = ref<HTMLElement>()
  const scrollTop = ref(0)
  const height = ref(0)
  let observer: ResizeObserver | undefined

  function onScroll(): void {
    scrollTop.value = viewport.value?.scrollTop ?? 0
  }

  onMounted(() => {
    const el = viewport.value
    if (!el) return
    height.value = el.clientHeight
    if (typeof ResizeObserver !== 'undefined') {
      observer = new ResizeObserver(() => (height.value = el.clientHeight))
      observer.observe(el)
    }
  })
  onBeforeUnmount(() => observer?.disconnect())

  // Another folder starts at its top.
  watch(resetOn, () => {
    if (viewport.value) viewport.value.scrollTop = 0
    scrollTop.value = 0
  })

  const range = computed(() => {
    // Not laid out yet: as many rows as the window could show.
    const visible = height.value || window.innerHeight
    const count = items.value.length
    const first = Math.min(count, Math.max(0, Math.floor(scrollTop.value / rowHeight) - OVERSCAN))
    const last = Math.min(count, Math.ceil((scrollTop.value + visible) / rowHeight) + OVERSCAN)
    return { first, last, count }
  })

  const visibleRows = computed(() => items.value.slice(range.value.first, range.value.last))
  const padTop = computed(() => range.value.first * rowHeight)
  const padBottom = computed(() => (range.value.count - range.value.last) * rowHeight)

  return { viewport, onScroll, visibleRows, padTop, padBottom }
}

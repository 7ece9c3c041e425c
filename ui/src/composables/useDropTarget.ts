import { ref, type Ref } from 'vue'

/**
 * A file list that takes in-page drags of one type: `over` while such a drag is over the list
 * (moving between its rows does not clear it), the copy effect for every drag, and the dropped
 * data handed to `take`.
 */
export function useDropTarget(list: Ref<HTMLElement | undefined>, type: string, take: (data: string) => Promise<void>) {
  const over = ref(false)
  return {
    over,
    onDragEnter(event: DragEvent): void {
      if (event.dataTransfer?.types.includes(type)) over.value = true
    },
    onDragLeave(event: DragEvent): void {
      if (event.target === list.value) over.value = false
    },
    onDragOver(event: DragEvent): void {
      if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy'
    },
    async onDrop(event: DragEvent): Promise<void> {
      over.value = false
      const data = event.dataTransfer?.getData(type)
      if (data) await take(data)
    },
  }
}

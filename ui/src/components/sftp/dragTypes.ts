// What a row of one file pane carries when it is dragged onto the other.

/** A local entry: dropped on the remote pane, it uploads. */
export const LOCAL_DRAG_TYPE = 'text/x-pelorn-local'
/** A remote entry of the folder on show: dropped on the local pane, it downloads. */
export const REMOTE_DRAG_TYPE = 'text/x-pelorn-remote'

export interface LocalDragData {
  name: string
  fullPath: string
}

export interface RemoteDragData {
  name: string
}

/** Both panes' rows are this many pixels high, so only the rows in view need to exist. */
export const FILE_ROW_HEIGHT = 24

// Catalogue records for page tests: every field filled, overridable per case.
import type { Group, Server } from '../stores/server'

export function server(id: string, extra: Partial<Server> = {}): Server {
  return {
    id,
    name: id,
    host: `${id}.example`,
    port: 22,
    username: 'root',
    authType: 'password',
    keyPath: null,
    groupId: null,
    sortOrder: 0,
    proxyId: null,
    startupCmd: null,
    encoding: 'UTF-8',
    tags: [],
    lastConnected: null,
    createdAt: 't',
    updatedAt: 't',
    ...extra,
  }
}

export function group(id: string, parentId: string | null = null): Group {
  return { id, name: id, color: '#6366f1', icon: 'folder', parentId, sortOrder: 0, createdAt: 't', updatedAt: 't' }
}

import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { invokeCommand } from '../bridge'

export type AuthType = 'password' | 'key'

/** A stored server as the backend lists it; it never carries a secret. */
export interface Server {
  id: string
  name: string
  host: string
  port: number
  username: string
  authType: AuthType
  keyPath: string | null
  groupId: string | null
  sortOrder: number
  proxyId: string | null
  startupCmd: string | null
  encoding: string
  tags: string[]
  lastConnected: string | null
  createdAt: string
  updatedAt: string
}

export interface Group {
  id: string
  name: string
  color: string
  icon: string
  parentId: string | null
  sortOrder: number
  createdAt: string
  updatedAt: string
}

/** What create and update send; absent optional fields clear their column on update. */
export interface ServerInput {
  name: string
  host: string
  port?: number
  username: string
  authType: AuthType
  password?: string | null
  keyPath?: string | null
  passphrase?: string | null
  groupId?: string | null
  proxyId?: string | null
  startupCmd?: string | null
  encoding?: string
  tags?: string[]
}

export interface GroupInput {
  name: string
  color?: string
  icon?: string
  parentId?: string | null
}

export interface ServerCredentials {
  password: string
  passphrase: string
  /** Key text kept in the credential store for a server whose key was pasted. */
  privateKey: string
}

/** A group with the servers placed directly in it and its sub-groups, to any depth. */
export interface GroupNode {
  group: Group
  servers: Server[]
  children: GroupNode[]
  depth: number
}

/** Builds the group tree; a parent that is unknown, or a loop of parents, puts a group at the top. */
export function buildGroupTree(groups: Group[], servers: Server[]): GroupNode[] {
  const byId = new Map(groups.map((g) => [g.id, g]))
  const serversOf = new Map<string, Server[]>()
  for (const s of servers) {
    if (!s.groupId) continue
    const list = serversOf.get(s.groupId)
    if (list) list.push(s)
    else serversOf.set(s.groupId, [s])
  }
  const reachesTop = (g: Group): boolean => {
    const seen = new Set<string>([g.id])
    let parent = g.parentId ? byId.get(g.parentId) : undefined
    while (parent) {
      if (seen.has(parent.id)) return false
      seen.add(parent.id)
      parent = parent.parentId ? byId.get(parent.parentId) : undefined
    }
    return true
  }
  const childrenOf = new Map<string, Group[]>()
  const roots: Group[] = []
  for (const g of groups) {
    const parent = g.parentId ? byId.get(g.parentId) : undefined
    if (parent && reachesTop(g)) {
      const list = childrenOf.get(parent.id)
      if (list) list.push(g)
      else childrenOf.set(parent.id, [g])
    } else {
      roots.push(g)
    }
  }
  const node = (group: Group, depth: number): GroupNode => ({
    group,
    servers: serversOf.get(group.id) ?? [],
    children: (childrenOf.get(group.id) ?? []).map((c) => node(c, depth + 1)),
    depth,
  })
  return roots.map((g) => node(g, 0))
}

/** The servers reached by following `proxyId` from `startId`, stopping at an unknown or repeated id. */
export function bastionChain(startId: string | null, serverById: Map<string, Server>, exclude?: string): Server[] {
  const chain: Server[] = []
  const seen = new Set<string>(exclude ? [exclude] : [])
  let id = startId
  while (id && !seen.has(id)) {
    const s = serverById.get(id)
    if (!s) break
    seen.add(id)
    chain.push(s)
    id = s.proxyId
  }
  return chain
}

export function matchesSearch(server: Server, query: string): boolean {
  return (
    server.name.toLowerCase().includes(query) ||
    server.host.toLowerCase().includes(query) ||
    server.tags.some((tag) => tag.toLowerCase().includes(query))
  )
}

export const useServerStore = defineStore('server', () => {
  const servers = ref<Server[]>([])
  const groups = ref<Group[]>([])
  const searchQuery = ref('')
  const loading = ref(false)

  const filteredServers = computed(() => {
    const query = searchQuery.value.trim().toLowerCase()
    if (!query) return servers.value
    return servers.value.filter((s) => matchesSearch(s, query))
  })

  /** Top-level groups with their sub-groups at every depth and the servers directly in each. */
  const groupTree = computed(() => buildGroupTree(groups.value, servers.value))

  const proxyRefCounts = computed(() => {
    const counts = new Map<string, number>()
    for (const s of servers.value) if (s.proxyId) counts.set(s.proxyId, (counts.get(s.proxyId) ?? 0) + 1)
    return counts
  })

  const serverById = computed(() => new Map(servers.value.map((s) => [s.id, s])))

  async function fetchAll(): Promise<void> {
    loading.value = true
    try {
      const [s, g] = await Promise.all([invokeCommand<Server[]>('server_list'), invokeCommand<Group[]>('group_list')])
      servers.value = s
      groups.value = g
    } finally {
      loading.value = false
    }
  }

  async function createServer(input: ServerInput): Promise<Server> {
    const server = await invokeCommand<Server>('server_create', { input })
    servers.value.push(server)
    return server
  }

  async function updateServer(id: string, input: ServerInput): Promise<Server> {
    const server = await invokeCommand<Server>('server_update', { id, input })
    const index = servers.value.findIndex((s) => s.id === id)
    if (index !== -1) servers.value[index] = server
    return server
  }

  async function deleteServer(id: string): Promise<void> {
    await invokeCommand('server_delete', { id })
    servers.value = servers.value.filter((s) => s.id !== id)
    // The backend clears the bastion of the servers that used this one; mirror it.
    for (const s of servers.value) if (s.proxyId === id) s.proxyId = null
  }

  async function createGroup(input: GroupInput): Promise<Group> {
    const group = await invokeCommand<Group>('group_create', { input })
    groups.value.push(group)
    return group
  }

  async function updateGroup(id: string, input: GroupInput): Promise<Group> {
    const group = await invokeCommand<Group>('group_update', { id, input })
    const index = groups.value.findIndex((g) => g.id === id)
    if (index !== -1) groups.value[index] = group
    return group
  }

  async function deleteGroup(id: string): Promise<void> {
    await invokeCommand('group_delete', { id })
    groups.value = groups.value.filter((g) => g.id !== id)
    for (const s of servers.value) if (s.groupId === id) s.groupId = null
  }

  return {
    servers,
    groups,
    searchQuery,
    loading,
    filteredServers,
    groupTree,
    proxyRefCounts,
    serverById,
    fetchAll,
    createServer,
    updateServer,
    deleteServer,
    createGroup,
    updateGroup,
    deleteGroup,
  }
})

/**
 * The input every rename and move sends: the server as it is, secrets left out so
 * they stay stored, and its encoding kept (an absent one would reset it).
 */
export function moveInput(server: Server, change: Partial<Pick<ServerInput, 'name' | 'groupId'>>): ServerInput {
  return {
    name: server.name,
    host: server.host,
    port: server.port,
    username: server.username,
    authType: server.authType,
    keyPath: server.keyPath,
    groupId: server.groupId,
    proxyId: server.proxyId ?? null,
    startupCmd: server.startupCmd,
    encoding: server.encoding,
    tags: [...server.tags],
    ...change,
  }
}

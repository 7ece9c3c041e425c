import type { AiProvider } from '../stores/ai'

/** A stored provider as the backend lists it, with the given fields changed. */
export function provider(id: string, fields: Partial<AiProvider> = {}): AiProvider {
  return {
    id,
    name: `Provider ${id}`,
    providerType: 'openai',
    apiBaseUrl: null,
    model: 'gpt-4o',
    maxTokens: 4096,
    temperature: 0.7,
    isDefault: false,
    createdAt: '2025-01-01T00:00:00Z',
    updatedAt: '2025-01-01T00:00:00Z',
    ...fields,
  }
}

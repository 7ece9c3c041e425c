import type { AiProvider, ProviderInput } from '../../stores/ai'
// The same bases the backend falls back to when a provider has none; kept as
// data so both sides can be checked against each other.
import defaultBases from './providerDefaultBases.json'

/** Display name per provider type; its keys are the types a provider can be given. */
export const providerDisplayNames: Record<string, string> = {
  claude: 'Claude (Anthropic)',
  openai: 'OpenAI',
  gemini: 'Gemini (Google)',
  deepseek: 'DeepSeek',
  ollama: 'Ollama (Local)',
  grok: 'Grok (xAI)',
  mistral: 'Mistral',
  glm: 'GLM (Zhipu)',
  minimax: 'MiniMax',
  doubao: 'Doubao (VolcEngine)',
  local: 'Local AI (llama-server)',
  custom: 'Custom (OpenAI Compatible)',
}

export const providerDefaultMaxTokens: Record<string, number> = { gemini: 8192 }
const FALLBACK_MAX_TOKENS = 4096

/** Model names offered per type; the first is the type's default model. */
export const providerModelSuggestions: Record<string, string[]> = {
  claude: ['claude-opus-4-6', 'claude-sonnet-4-6', 'claude-haiku-4-5-20251001'],
  openai: ['gpt-5.2', 'gpt-5.2-pro', 'gpt-5', 'gpt-5-mini', 'o4-mini', 'gpt-4o', 'gpt-4o-mini', 'o3', 'o3-mini'],
  gemini: [
    'gemini-3.1-pro-preview',
    'gemini-3-flash-preview',
    'gemini-2.5-flash',
    'gemini-2.5-flash-lite',
    'gemini-2.0-pro-exp',
  ],
  deepseek: ['deepseek-chat', 'deepseek-reasoner'],
  ollama: ['llama3.3', 'llama3.2', 'qwen2.5', 'qwen2.5-coder', 'phi4', 'gemma3', 'deepseek-r1', 'mistral', 'codellama'],
  grok: ['grok-4', 'grok-4-1-fast-reasoning', 'grok-4-1-fast-non-reasoning', 'grok-code-fast-1', 'grok-3'],
  mistral: [
    'mistral-large-latest',
    'mistral-small-latest',
    'magistral-medium-latest',
    'magistral-small-latest',
    'codestral-latest',
    'devstral-latest',
  ],
  glm: ['glm-5', 'glm-4-plus', 'glm-4-air', 'glm-4-flash', 'glm-z1-flash', 'glm-z1-air'],
  minimax: ['MiniMax-M2.5', 'MiniMax-M2.5-highspeed', 'MiniMax-Text-01'],
}

/** The base URL the form fills in for a type; empty for "custom". */
export const providerDefaultBaseUrls: Record<string, string> = defaultBases

/** The selector's order: the two local kinds first, then the hosted ones. */
export const providerTypeOptions = ['local', 'ollama', ...Object.keys(providerDisplayNames).filter((type) => type !== 'local' && type !== 'ollama')].map(
  (type) => ({ value: type, label: providerDisplayNames[type] }),
)

export function providerDisplayName(type: string): string {
  return providerDisplayNames[type] ?? type
}

/** The fields a change of type overwrites. */
export function typeDefaults(type: string): Pick<ProviderInput, 'name' | 'apiBaseUrl' | 'maxTokens' | 'model'> {
  return {
    name: providerDisplayName(type),
    apiBaseUrl: providerDefaultBaseUrls[type] || null,
    maxTokens: providerDefaultMaxTokens[type] ?? FALLBACK_MAX_TOKENS,
    model: providerModelSuggestions[type]?.[0] ?? '',
  }
}

/** A new provider's form: the local engine, which needs no key. */
export function blankProviderForm(): ProviderInput {
  return {
    name: providerDisplayNames.local,
    providerType: 'local',
    apiKey: null,
    apiBaseUrl: providerDefaultBaseUrls.local,
    model: '',
    maxTokens: FALLBACK_MAX_TOKENS,
    temperature: 0.7,
    isDefault: false,
  }
}

/** The type's models that contain the typed text, ignoring case; at most ten. */
export function modelSuggestions(type: string, typed: string): string[] {
  const needle = typed.toLowerCase()
  return (providerModelSuggestions[type] ?? []).filter((model) => model.toLowerCase().includes(needle)).slice(0, 10)
}

/**
 * An Ollama provider on another machine. One without a base URL is served on
 * this machine (the backend's default is loopback), so it is not one.
 */
export function isLanOllama(provider: Pick<AiProvider, 'providerType' | 'apiBaseUrl'>): boolean {
  const base = provider.apiBaseUrl ?? ''
  return (
    provider.providerType === 'ollama' && base !== '' && !base.includes('localhost') && !base.includes('127.0.0.1')
  )
}

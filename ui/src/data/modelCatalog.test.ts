import { describe, expect, it } from 'vitest'
import { MIRROR_HOST, MODEL_HOST, modelCatalog } from './modelCatalog'

// The file each model's address ends in, in catalogue order, and whether a mirror carries it.
const FILES: [string, string, boolean][] = [
  ['tinyllama-1.1b-q2', 'tinyllama-1.1b-chat-v1.0.Q2_K.gguf', false],
  ['qwen2.5-0.5b-q3', 'qwen2.5-0.5b-instruct-q3_k_m.gguf', true],
  ['phi-2-q2', 'phi-2.Q2_K.gguf', false],
  ['qwen2.5-0.5b-q4', 'qwen2.5-0.5b-instruct-q4_k_m.gguf', true],
  ['phi-3-3b-q3', 'Phi-3-mini-4k-instruct-q3_k_m.gguf', false],
  ['mobilequwen-0.5b-q4', 'qwen-0_5b-chat-q4_k_m.gguf', true],
  ['llama3.2-3b-q4', 'Llama-3.2-3B-Instruct-Q4_K_M.gguf', false],
  ['qwen2.5-3b-q4', 'qwen2.5-3b-instruct-q4_k_m.gguf', true],
  ['phi-3-3b-q4', 'Phi-3-mini-4k-instruct-q4_k_m.gguf', false],
  ['qwen2.5-7b-q4', 'qwen2.5-7b-instruct-q4_k_m.gguf', true],
  ['llama3.3-8b-q4', 'Llama-3.3-8B-Instruct-Q4_K_M.gguf', false],
  ['deepseek-7b-q4', 'deepseek-coder-7b-instruct-q4_k_m.gguf', false],
]

describe('model catalogue', () => {
  it('holds the twelve models with addresses on the model host and its mirror', () => {
    expect(modelCatalog.catalogVersion).toBe('0.11.0')
    expect(modelCatalog.models.map((m) => [m.id, m.downloadUrl.split('/').pop(), m.mirrorUrl !== undefined])).toEqual(
      FILES,
    )
    for (const m of modelCatalog.models) {
      const url = new URL(m.downloadUrl)
      expect(url.protocol).toBe('https:')
      expect(url.origin).toBe(MODEL_HOST)
      if (m.mirrorUrl) expect(m.mirrorUrl).toBe(`${MIRROR_HOST}/models${url.pathname}`)
      expect(m.sha256.startsWith('placeholder_')).toBe(true)
      expect(m.id).not.toMatch(/[/\\:]/)
    }
    expect(modelCatalog.models.filter((m) => m.recommended).map((m) => m.id)).toEqual(['qwen2.5-7b-q4'])
  })
})

// The downloadable models the page offers for the local engine. A model's id names its file in the
// models folder ("<id>.gguf"), its download and its progress event, and is the model name a
// "local" provider stores. The checksums are placeholders: no download of these is verified.

export type ModelTier = 'micro' | 'small' | 'medium' | 'large'

export interface CatalogModel {
  id: string
  displayName: string
  tier: ModelTier
  sizeGb: number
  minRamGb: number
  contextLength: number
  recommended: boolean
  downloadUrl: string
  mirrorUrl?: string
  sha256: string
  tags: string[]
}

export const MODEL_HOST = 'https://huggingface.co'
export const MIRROR_HOST = 'https://hf-mirror.com'

/** The file on the model host, and on the mirror under "/models" with the same path. */
function addresses(repo: string, file: string, mirrored: boolean): Pick<CatalogModel, 'downloadUrl' | 'mirrorUrl'> {
  const path = `/${repo}/resolve/main/${file}`
  return mirrored ? { downloadUrl: MODEL_HOST + path, mirrorUrl: `${MIRROR_HOST}/models${path}` } : { downloadUrl: MODEL_HOST + path }
}

type Entry = Omit<CatalogModel, 'downloadUrl' | 'mirrorUrl'> & { repo: string; file: string; mirrored: boolean }

function model({ repo, file, mirrored, ...rest }: Entry): CatalogModel {
  return { ...rest, ...addresses(repo, file, mirrored) }
}

export const modelCatalog = {
  schemaVersion: 1,
  catalogVersion: '0.11.0',
  models: [
    model({
      id: 'tinyllama-1.1b-q2', displayName: 'TinyLlama 1.1B (Q2)', tier: 'micro', sizeGb: 0.18, minRamGb: 2,
      contextLength: 2048, recommended: false, mirrored: false, sha256: 'placeholder_tinyllama_q2',
      repo: 'TheBloke/TinyLlama-1.1B-Chat-v1.0-GGUF', file: 'tinyllama-1.1b-chat-v1.0.Q2_K.gguf',
      tags: ['micro', 'lightweight', 'experimental', 'test'],
    }),
    model({
      id: 'qwen2.5-0.5b-q3', displayName: 'Qwen2.5 0.5B (Q3)', tier: 'micro', sizeGb: 0.15, minRamGb: 2,
      contextLength: 8192, recommended: false, mirrored: true, sha256: 'placeholder_qwen2.5_0.5b_q3',
      repo: 'Qwen/Qwen2.5-0.5B-Instruct-GGUF', file: 'qwen2.5-0.5b-instruct-q3_k_m.gguf',
      tags: ['micro', 'chinese', 'bilingual'],
    }),
    model({
      id: 'phi-2-q2', displayName: 'Phi-2 2.7B (Q2)', tier: 'micro', sizeGb: 0.16, minRamGb: 2,
      contextLength: 2048, recommended: false, mirrored: false, sha256: 'placeholder_phi2_q2',
      repo: 'TheBloke/phi-2-GGUF', file: 'phi-2.Q2_K.gguf',
      tags: ['micro', 'lightweight', 'english'],
    }),
    model({
      id: 'qwen2.5-0.5b-q4', displayName: 'Qwen2.5 0.5B', tier: 'small', sizeGb: 0.4, minRamGb: 4,
      contextLength: 8192, recommended: false, mirrored: true, sha256: 'placeholder_qwen2.5_0.5b_q4',
      repo: 'Qwen/Qwen2.5-0.5B-Instruct-GGUF', file: 'qwen2.5-0.5b-instruct-q4_k_m.gguf',
      tags: ['small', 'bilingual', 'chinese'],
    }),
    model({
      id: 'phi-3-3b-q3', displayName: 'Phi-3 3B (Q3)', tier: 'small', sizeGb: 0.64, minRamGb: 4,
      contextLength: 4096, recommended: false, mirrored: false, sha256: 'placeholder_phi3_q3',
      repo: 'microsoft/Phi-3-mini-4k-instruct-gguf', file: 'Phi-3-mini-4k-instruct-q3_k_m.gguf',
      tags: ['small', 'lightweight', 'english'],
    }),
    model({
      id: 'mobilequwen-0.5b-q4', displayName: 'MobileQwen 0.5B', tier: 'small', sizeGb: 0.35, minRamGb: 4,
      contextLength: 32768, recommended: false, mirrored: true, sha256: 'placeholder_mobilequwen_q4',
      repo: 'Qwen/Qwen1.5-0.5B-Chat-GGUF', file: 'qwen-0_5b-chat-q4_k_m.gguf',
      tags: ['small', 'mobile', 'chinese', 'lightweight'],
    }),
    model({
      id: 'llama3.2-3b-q4', displayName: 'Llama 3.2 3B', tier: 'medium', sizeGb: 2, minRamGb: 8,
      contextLength: 131072, recommended: false, mirrored: false, sha256: 'placeholder_llama3.2_3b',
      repo: 'bartowski/Llama-3.2-3B-Instruct-GGUF', file: 'Llama-3.2-3B-Instruct-Q4_K_M.gguf',
      tags: ['medium', 'balanced', 'english'],
    }),
    model({
      id: 'qwen2.5-3b-q4', displayName: 'Qwen2.5 3B', tier: 'medium', sizeGb: 2, minRamGb: 8,
      contextLength: 32768, recommended: false, mirrored: true, sha256: 'placeholder_qwen2.5_3b',
      repo: 'Qwen/Qwen2.5-3B-Instruct-GGUF', file: 'qwen2.5-3b-instruct-q4_k_m.gguf',
      tags: ['medium', 'chinese', 'balanced'],
    }),
    model({
      id: 'phi-3-3b-q4', displayName: 'Phi-3 3B', tier: 'medium', sizeGb: 2, minRamGb: 8,
      contextLength: 4096, recommended: false, mirrored: false, sha256: 'placeholder_phi3_q4',
      repo: 'microsoft/Phi-3-mini-4k-instruct-gguf', file: 'Phi-3-mini-4k-instruct-q4_k_m.gguf',
      tags: ['medium', 'balanced', 'english'],
    }),
    model({
      id: 'qwen2.5-7b-q4', displayName: 'Qwen2.5 7B', tier: 'large', sizeGb: 4.7, minRamGb: 16,
      contextLength: 32768, recommended: true, mirrored: true, sha256: 'placeholder_qwen2.5_7b',
      repo: 'Qwen/Qwen2.5-7B-Instruct-GGUF', file: 'qwen2.5-7b-instruct-q4_k_m.gguf',
      tags: ['large', 'recommended', 'chinese', 'bilingual', 'best-quality'],
    }),
    model({
      id: 'llama3.3-8b-q4', displayName: 'Llama 3.3 8B', tier: 'large', sizeGb: 5.2, minRamGb: 16,
      contextLength: 131072, recommended: false, mirrored: false, sha256: 'placeholder_llama3.3_8b',
      repo: 'bartowski/Llama-3.3-8B-Instruct-GGUF', file: 'Llama-3.3-8B-Instruct-Q4_K_M.gguf',
      tags: ['large', 'universal', 'english', 'long-context'],
    }),
    model({
      id: 'deepseek-7b-q4', displayName: 'DeepSeek-Coder 7B', tier: 'large', sizeGb: 4.7, minRamGb: 16,
      contextLength: 4096, recommended: false, mirrored: false, sha256: 'placeholder_deepseek_7b',
      repo: 'TheBloke/deepseek-coder-6.7B-instruct-GGUF', file: 'deepseek-coder-7b-instruct-q4_k_m.gguf',
      tags: ['large', 'chinese', 'code', 'programming'],
    }),
  ] as CatalogModel[],
}

import { invokeCommand } from '../bridge'
import { modelCatalog } from './modelCatalog'

const SETTING = 'local_models_catalog_version'

/**
 * Tells the user once that the model catalogue changed: when the stored catalogue version is
 * another one than this page's (a fresh data folder stores none and hears nothing), `notify` runs;
 * either way this page's version is stored.
 */
export async function checkCatalogUpdate(notify: () => void): Promise<void> {
  try {
    const stored = await invokeCommand<string | null>('settings_get', { key: SETTING })
    if (stored !== null && stored !== modelCatalog.catalogVersion) notify()
    await invokeCommand<null>('settings_set', { key: SETTING, value: modelCatalog.catalogVersion })
  } catch (err) {
    console.error('Failed to check catalog update:', err)
  }
}

import { createApp } from 'vue'
import { createPinia } from 'pinia'
// Before the page's own sheets: the dark theme overrides the kit's defaults.
import './kit'
import './styles/main.css'
// Imported on its own rather than from main.css: the font faces close the
// sheet, and Tailwind's @import would rebase the package paths as relative ones.
import './styles/fonts.css'
import App from './App.vue'
import { i18n } from './i18n'
import { platformClass } from './platform'

function bootstrapApp(): void {
  // The theme class from the document stays; only the platform marker is added.
  document.documentElement.classList.add(platformClass(navigator.platform))
  createApp(App).use(createPinia()).use(i18n).mount('#app')
}

bootstrapApp()

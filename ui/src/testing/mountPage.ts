import { mount, type ComponentMountingOptions } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ElementPlus from 'element-plus'
import type { Component } from 'vue'
import { i18n } from '../i18n'

/** Mounts a page component with the plugins the page installs at start-up. */
export function mountPage<C extends Component>(component: C, options: ComponentMountingOptions<C> = {}) {
  const pinia = createPinia()
  setActivePinia(pinia)
  return mount(component, {
    attachTo: document.body,
    ...options,
    global: { plugins: [pinia, ElementPlus, i18n], ...options.global },
  } as ComponentMountingOptions<C>)
}

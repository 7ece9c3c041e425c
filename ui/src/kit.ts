// The component kit's parts the page uses, each with its own style sheet. Registering the whole
// kit put every component's code and its full style sheet (about 330 KB of rules) into the web
// process at start, for a page that shows a few dozen of them.
import type { App } from 'vue'
import * as Kit from 'element-plus'
import 'element-plus/es/components/autocomplete/style/css'
import 'element-plus/es/components/button/style/css'
import 'element-plus/es/components/dialog/style/css'
import 'element-plus/es/components/divider/style/css'
import 'element-plus/es/components/dropdown/style/css'
import 'element-plus/es/components/dropdown-item/style/css'
import 'element-plus/es/components/dropdown-menu/style/css'
import 'element-plus/es/components/form/style/css'
import 'element-plus/es/components/form-item/style/css'
import 'element-plus/es/components/icon/style/css'
import 'element-plus/es/components/input/style/css'
import 'element-plus/es/components/input-number/style/css'
import 'element-plus/es/components/link/style/css'
import 'element-plus/es/components/option/style/css'
import 'element-plus/es/components/option-group/style/css'
import 'element-plus/es/components/progress/style/css'
import 'element-plus/es/components/radio/style/css'
import 'element-plus/es/components/radio-button/style/css'
import 'element-plus/es/components/radio-group/style/css'
import 'element-plus/es/components/select/style/css'
import 'element-plus/es/components/slider/style/css'
import 'element-plus/es/components/switch/style/css'
import 'element-plus/es/components/tab-pane/style/css'
import 'element-plus/es/components/tabs/style/css'
// Called as functions from scripts, never as tags.
import 'element-plus/es/components/message/style/css'
import 'element-plus/es/components/message-box/style/css'

const components = [
  Kit.ElAutocomplete,
  Kit.ElButton,
  Kit.ElDialog,
  Kit.ElDivider,
  Kit.ElDropdown,
  Kit.ElDropdownItem,
  Kit.ElDropdownMenu,
  Kit.ElForm,
  Kit.ElFormItem,
  Kit.ElIcon,
  Kit.ElInput,
  Kit.ElInputNumber,
  Kit.ElLink,
  Kit.ElOption,
  Kit.ElOptionGroup,
  Kit.ElProgress,
  Kit.ElRadio,
  Kit.ElRadioButton,
  Kit.ElRadioGroup,
  Kit.ElSelect,
  Kit.ElSlider,
  Kit.ElSwitch,
  Kit.ElTabPane,
  Kit.ElTabs,
]

export const kit = {
  install(app: App): void {
    for (const component of components) app.use(component)
  },
}

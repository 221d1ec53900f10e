import { createApp } from 'vue';
import ElementPlus from 'element-plus';
import 'element-plus/dist/index.css';
import './style.css';
import App from './App.vue';
import { browserStorage, createCatalogue, storedLanguage } from './i18n.js';
import { keepClipboardWithoutSelection } from './page-copy.js';

const catalogue = createCatalogue(storedLanguage(browserStorage()));

keepClipboardWithoutSelection(document);
createApp(App).use(ElementPlus).use(catalogue).mount('#app');

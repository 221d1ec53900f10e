import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import tailwindcss from '@tailwindcss/vite';

// Date tests read local times; a fixed zone away from UTC makes a zone mix-up visible.
process.env.TZ = 'Asia/Shanghai';

export default defineConfig({
  // The shell serves the build under root paths: /index.html and /assets/...
  base: '/',
  plugins: [vue(), tailwindcss()],
  define: {
    __VUE_I18N_FULL_INSTALL__: true,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Element Plus is bundled whole, as the page installs all of its components.
    chunkSizeWarningLimit: 2000,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
    // A bound on a hung test, not a speed figure: a busy or two-core machine mounts the whole page slowly.
    testTimeout: 30000,
  },
});

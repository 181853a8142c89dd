import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [tailwindcss(), sveltekit()],
  build: { chunkSizeWarningLimit: 1000 },
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'node',
    onConsoleLog: () => false,
    testTimeout: 60000,
    hookTimeout: 60000
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined
});

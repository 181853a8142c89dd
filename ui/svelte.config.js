import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
export default {
  kit: {
    adapter: adapter({ pages: process.env.TESSARY_PAGE_OUT || 'build', assets: process.env.TESSARY_PAGE_OUT || 'build', fallback: '200.html', strict: true }),
    // The launcher's version (a fixed name: the boot script, and so its CSP hash, changes only with it).
    version: { name: process.env.VITE_LAUNCHER_VERSION || 'dev', pollInterval: 0 },
    output: { bundleStrategy: 'single' }
  }
};

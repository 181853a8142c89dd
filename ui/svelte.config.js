import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
export default {
  kit: {
    adapter: adapter({ pages: process.env.TESSARY_PAGE_OUT || 'build', assets: process.env.TESSARY_PAGE_OUT || 'build', fallback: '200.html', strict: true }),
    // A fixed name keeps the boot script (and so its CSP hash) the same from build to build.
    version: { name: '0.3.9', pollInterval: 0 },
    output: { bundleStrategy: 'single' }
  }
};

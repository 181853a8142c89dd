/** The window opens "index.html" (and may open "200.html"); both show the route of their folder. */
export function reroute({ url }) {
  const m = url.pathname.match(/^(.*\/)(?:index|200)\.html$/);
  if (m) return m[1];
}

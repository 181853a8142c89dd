#!/usr/bin/env bash
# Prepares a signed launcher update for the content host.
#
#   scripts/publish-update.sh EXECUTABLE SECRET_KEY FEED_URL OUT_DIR [ARCH]
#
# EXECUTABLE  the launcher build to publish (e.g. build/release/app/tessary-launcher); its version is
#             the one the build set (TESSARY_VERSION in CMakeLists.txt), read from the executable
# SECRET_KEY  the minisign secret key file (minisign asks for its password, if it has one)
# FEED_URL    https address of the feed folder on the content host, without the architecture
#             (e.g. https://content.example/tessary/TessaryLauncher)
# OUT_DIR     where the files to upload go: OUT_DIR/ARCH/tessary-launcher-VERSION and
#             OUT_DIR/ARCH/update-manifest.json
# ARCH        the machine architecture the build runs on, as `uname -m` names it (default: this machine's)
#
# Upload the package first, then the manifest: launchers look at the manifest only.
set -euo pipefail

semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'
if [ "$#" -ge 2 ] && [[ "$2" =~ $semver ]] && [ ! -e "$2" ]; then
  echo "the version is no argument any more: it is the build's (TESSARY_VERSION in CMakeLists.txt)" >&2
  exit 2
fi
if [ "$#" -lt 4 ] || [ "$#" -gt 5 ]; then
  sed -n '3,15p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
executable=$1 secret_key=$2 feed_url=${3%/} out_dir=$4 arch=${5:-$(uname -m)}
[[ "$arch" =~ ^[A-Za-z0-9_.-]+$ ]] || { echo "not an architecture name: $arch" >&2; exit 2; }
# Plain http only towards 127.0.0.1, where the tests publish.
[[ "$feed_url" == https://* || "$feed_url" == http://127.0.0.1[:/]* ]] ||
  { echo "the feed URL must be an https address: $feed_url" >&2; exit 2; }
[ -f "$executable" ] || { echo "no such file: $executable" >&2; exit 2; }
# The version the build compiled in, after its marker text; a file with none or with several is no
# launcher build.
versions=$(grep -aoE 'TessaryLauncher-version=[0-9A-Za-z.+-]+' "$executable" | sort -u | cut -d= -f2-) || true
[ -n "$versions" ] || { echo "$executable carries no launcher version: is it a launcher build?" >&2; exit 2; }
[ "$(printf '%s\n' "$versions" | wc -l)" -eq 1 ] ||
  { echo "$executable carries several launcher versions: $(echo $versions)" >&2; exit 2; }
version=$versions
[[ "$version" =~ $semver ]] || { echo "not a semantic version: $version" >&2; exit 2; }
command -v minisign >/dev/null || { echo "minisign is missing (bash scripts/deps.sh installs it)" >&2; exit 2; }

package_name="tessary-launcher-$version"
mkdir -p "$out_dir/$arch"
package="$out_dir/$arch/$package_name"
cp "$executable" "$package"
# The trusted comment names the version and the architecture; the launcher installs the package
# only when it names exactly the version and the architecture it asked for.
minisign -S -s "$secret_key" -m "$package" -x "$package.minisig" -t "TessaryLauncher $version $arch"

python3 - "$version" "$feed_url/$arch/$package_name" "$package.minisig" "$out_dir/$arch/update-manifest.json" <<'EOF'
import json, sys
version, url, signature_file, manifest = sys.argv[1:]
with open(signature_file, encoding="utf-8") as f:
    signature = f.read()
with open(manifest + ".tmp", "w", encoding="utf-8") as f:
    json.dump({"version": version, "url": url, "signature": signature}, f, indent=2)
    f.write("\n")
EOF
mv "$out_dir/$arch/update-manifest.json.tmp" "$out_dir/$arch/update-manifest.json"
rm -f "$package.minisig"
echo "version $version: upload $package, then $out_dir/$arch/update-manifest.json, to $feed_url/$arch/"

#!/usr/bin/env bash
# Prepares a signed launcher update for the content host.
#
#   scripts/publish-update.sh EXECUTABLE VERSION SECRET_KEY FEED_URL OUT_DIR [ARCH]
#
# EXECUTABLE  the launcher build to publish (e.g. build/release/app/tessary-launcher)
# VERSION     its version, a semantic version newer than the published one (e.g. 0.4.0)
# SECRET_KEY  the minisign secret key file (minisign asks for its password, if it has one)
# FEED_URL    https address of the feed folder on the content host, without the architecture
#             (e.g. https://content.example/tessary/TessaryLauncher)
# OUT_DIR     where the files to upload go: OUT_DIR/ARCH/tessary-launcher-VERSION and
#             OUT_DIR/ARCH/update-manifest.json
# ARCH        the machine architecture the build runs on, as `uname -m` names it (default: this machine's)
#
# Upload the package first, then the manifest: launchers look at the manifest only.
set -euo pipefail

if [ "$#" -lt 5 ] || [ "$#" -gt 6 ]; then
  sed -n '3,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
executable=$1 version=$2 secret_key=$3 feed_url=${4%/} out_dir=$5 arch=${6:-$(uname -m)}

semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'
[[ "$version" =~ $semver ]] || { echo "not a semantic version: $version" >&2; exit 2; }
[[ "$arch" =~ ^[A-Za-z0-9_.-]+$ ]] || { echo "not an architecture name: $arch" >&2; exit 2; }
# Plain http only towards 127.0.0.1, where the tests publish.
[[ "$feed_url" == https://* || "$feed_url" == http://127.0.0.1[:/]* ]] ||
  { echo "the feed URL must be an https address: $feed_url" >&2; exit 2; }
[ -f "$executable" ] || { echo "no such file: $executable" >&2; exit 2; }
# A build that does not carry its own version would find itself outdated and install itself again at
# every start.
grep -qaF "$version" "$executable" ||
  { echo "$executable does not contain the text $version: is its version raised?" >&2; exit 2; }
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
echo "upload $package, then $out_dir/$arch/update-manifest.json, to $feed_url/$arch/"

#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Safe to re-run: packages that are already present are skipped.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools qt6-websockets-dev
  libgl-dev libxkbcommon-dev libvulkan-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev
  libcpp-httplib-dev libtorrent-rasterbar-dev libboost-dev
  libavformat-dev libavcodec-dev libavutil-dev libavfilter-dev libuchardet-dev  # media probing, subtitle encodings
  librsvg2-bin  # rsvg-convert: the hicolor icons from data/tarnview.svg
  # package (cpack -G DEB: file and dpkg-shlibdeps work out the dependencies)
  dpkg-dev file
  help2man  # the manual pages, from the commands' --help
  # run
  fonts-wqy-microhei xdg-utils desktop-file-utils
  ffmpeg  # the service converts what the player cannot decode
  qt6-translations-l10n  # Qt's own texts (file dialog, standard buttons) in Chinese
  # test
  xvfb xauth xdotool x11-utils sqlite3 clang libclang-rt-14-dev openssl libx11-dev
  libglib2.0-bin  # gio: launches desktop entries in the association test
  python3-pyftpdlib  # FTP source in the service tests
  fonts-dejavu-core  # a monospaced font the subtitle tests attach to a film and tell from the fallback
  aria2 transmission-cli mktorrent  # BitTorrent clients of other makers as peers in the torrent tests
  appstream  # appstreamcli validates the AppStream metainfo
  lintian  # Debian's checker of the package (tests/install/tst_debpackage)
  openbox  # a window manager for scripts/screenshot.sh and the window placement test
  # benchmarks
  curl iproute2  # bench/peer/run.sh: its requests, and loopback in its own network namespace
)

# The player library is fetched from npm by the build; a machine that already has npm
# (from elsewhere) keeps it.
if ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# A JavaScript runtime runs the service's page scripts in its tests. A node from elsewhere
# will do, so look for the command rather than the package.
command -v node >/dev/null 2>&1 || missing+=(nodejs)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

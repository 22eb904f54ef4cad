#!/usr/bin/env bash
# Installs what building (and, with "test", testing) needs on Debian 12. Safe to run again:
# packages already present are not fetched.
set -euo pipefail

build_packages=(build-essential cmake ninja-build pkg-config libboost1.81-dev libboost-url1.81-dev
  libssl-dev nlohmann-json3-dev libssh-dev libmozjs-102-dev libgtest-dev libgmock-dev openssl ca-certificates ccache)
test_packages=(openssh-server openssh-client libcoap3-bin ffmpeg chromium systemd mosquitto
  gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  gstreamer1.0-plugins-bad python3-gi gir1.2-gstreamer-1.0)

wanted=("${build_packages[@]}")
# npm installs the page libraries the build embeds (public-vendor/), and the web client's tests run on
# node; a node from elsewhere (with its own npm) is kept.
command -v node >/dev/null || wanted+=(nodejs)
command -v npm >/dev/null || wanted+=(npm)
if [[ "${1:-}" == "test" ]]; then
  wanted+=("${test_packages[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

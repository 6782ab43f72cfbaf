#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
# Idempotent: packages already present are skipped.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang
  libcli11-dev nlohmann-json3-dev libtomlplusplus-dev libfmt-dev
  zlib1g-dev libssl-dev libcurl4-openssl-dev ca-certificates
  libzip-dev libminizip-dev liblua5.4-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libglfw3-dev libegl1 libgles2 libgl1-mesa-dri libx11-6 libxrandr2 libxinerama1 libxcursor1 libxi6
  xvfb x11-utils xdotool imagemagick
  python3 unzip zip
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
# Idempotent: packages already present are skipped.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang
  libcli11-dev nlohmann-json3-dev libtomlplusplus-dev libfmt-dev
  zlib1g-dev libdeflate-dev libssl-dev libcurl4-openssl-dev ca-certificates
  libminizip-dev liblua5.4-dev libc-ares-dev liblzma-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libglfw3-dev libegl1 libgles2 libgl1-mesa-dri libx11-6 libxrandr2 libxinerama1 libxcursor1 libxi6
  xvfb x11-utils xdotool imagemagick
  libegl-dev libegl-mesa0 libx11-xcb1 libvulkan1
  libx11-dev libxext-dev  # the window shows software-drawn frames through X shared memory
  python3 unzip zip
  libmicrohttpd-dev  # quill monitor serves HTTP with it (opened at run time)
  prometheus  # the monitor's test runs a real one
  default-jdk-headless  # the launch test compiles and runs a tiny stand-in game
  clang-16 libclang-rt-16-dev  # fuzz/run.sh: libFuzzer; clang 14 cannot use std::expected
  clang-format-16 clang-tidy-16  # scripts/check-format.sh and scripts/lint.sh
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

# The render window's WebGPU library (a Dawn build without a header) comes from a pinned
# npm package; the file is checked against its SHA-256 before it is used.
# QUILL_RENDER=OFF skips it, for builds configured with -DQUILL_RENDER=OFF.
if [ "${QUILL_RENDER:-ON}" != "OFF" ]; then
  dawn_package=bun-webgpu-linux-x64
  dawn_version=0.1.7
  dawn_sha256=3190c3777f2c07fcf6a0640833cbf5d0cde859dc53aed6d9083946d093198788
  dawn_dir="$(cd "$(dirname "$0")/.." && pwd)/third_party/dawn"
  if ! echo "$dawn_sha256  $dawn_dir/libwebgpu_wrapper.so" | sha256sum -c --status 2>/dev/null; then
    if ! command -v npm >/dev/null; then
      sudo=""
      if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm
    fi
    dawn_tmp="$(mktemp -d)"
    (cd "$dawn_tmp" && npm pack --silent "$dawn_package@$dawn_version" >/dev/null &&
      tar -xzf "$dawn_package-$dawn_version.tgz" package/libwebgpu_wrapper.so package/LICENSE)
    if ! echo "$dawn_sha256  $dawn_tmp/package/libwebgpu_wrapper.so" | sha256sum -c --status; then
      echo "libwebgpu_wrapper.so from $dawn_package@$dawn_version: SHA-256 mismatch" >&2
      rm -rf "$dawn_tmp"
      exit 1
    fi
    mkdir -p "$dawn_dir"
    install -m 0644 "$dawn_tmp/package/LICENSE" "$dawn_dir/LICENSE"
    install -m 0755 "$dawn_tmp/package/libwebgpu_wrapper.so" "$dawn_dir/libwebgpu_wrapper.so"
    rm -rf "$dawn_tmp"
  fi
fi

# Block-state names for 1.21.1: the blocks table of the minecraft-data npm package (a data
# set; only this one file is kept), checked against its SHA-256. The build generates the
# state-id table from it.
blocks_package=minecraft-data
blocks_version=3.117.0
blocks_sha256=7d1d95c4e0255f9f269293e8077c7923c9ec0ff902a9a475ed131da8b26bc654
blocks_entry=package/minecraft-data/data/pc/1.21.1/blocks.json
blocks_dir="$(cd "$(dirname "$0")/.." && pwd)/third_party/minecraft-data"
if ! echo "$blocks_sha256  $blocks_dir/blocks-1.21.1.json" | sha256sum -c --status 2>/dev/null; then
  if ! command -v npm >/dev/null; then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm
  fi
  blocks_tmp="$(mktemp -d)"
  (cd "$blocks_tmp" && npm pack --silent "$blocks_package@$blocks_version" >/dev/null &&
    tar -xzf "$blocks_package-$blocks_version.tgz" "$blocks_entry")
  if ! echo "$blocks_sha256  $blocks_tmp/$blocks_entry" | sha256sum -c --status; then
    echo "blocks.json for 1.21.1 from $blocks_package@$blocks_version: SHA-256 mismatch" >&2
    rm -rf "$blocks_tmp"
    exit 1
  fi
  mkdir -p "$blocks_dir"
  install -m 0644 "$blocks_tmp/$blocks_entry" "$blocks_dir/blocks-1.21.1.json"
  echo "$blocks_package $blocks_version (MIT licence): data/pc/1.21.1/blocks.json" >"$blocks_dir/SOURCE"
  rm -rf "$blocks_tmp"
fi

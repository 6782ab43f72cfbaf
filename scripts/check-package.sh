#!/usr/bin/env bash
# Unpacks the .deb built in BUILD (default build) into a temporary root, as dpkg would
# install it, and runs quill from there: the installed layout must find its own parts.
set -euo pipefail
build="${1:-build}"
debs=("$build"/quill_*.deb)
deb="${debs[0]}"
[ -f "$deb" ] || { echo "no quill .deb in $build" >&2; exit 1; }

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
quill="$root/usr/bin/quill"
mkdir -p "$root/home"

echo "Depends: $(dpkg-deb -f "$deb" Depends)"
"$quill" --version
HOME="$root/home" "$quill" servers list
if [ -f "$root/usr/lib/quill/quill-render-window.so" ]; then
  # The window module finds the WebGPU library beside it, not in the build tree.
  if ldd "$root/usr/lib/quill/quill-render-window.so" | grep -q 'libwebgpu_wrapper.so => not found'; then
    echo "installed window module cannot find libwebgpu_wrapper.so" >&2
    exit 1
  fi
fi
# The render command finds its module from the installed layout (with no display it then fails
# in the window system, not while loading the module).
render_err="$(env -u DISPLAY -u WAYLAND_DISPLAY "$quill" render 2>&1 || true)"
if grep -q "load the render window" <<<"$render_err"; then
  echo "installed quill cannot load its render window module: $render_err" >&2
  exit 1
fi
bash -c 'source <("$1" completion bash) && complete -p quill' _ "$quill" | grep -q ' quill$' ||
  { echo "quill completion bash does not register" >&2; exit 1; }
# The monitor opens libmicrohttpd at run time: it must start from the installed layout.
monitor_log="$root/monitor.log"
HOME="$root/home" "$quill" monitor 127.0.0.1:1 --listen 127.0.0.1:0 2>"$monitor_log" &
monitor_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$monitor_log" && break; sleep 0.1; done
kill "$monitor_pid" 2>/dev/null || true
wait "$monitor_pid" || true
grep -q "monitor: listening on http://127.0.0.1:" "$monitor_log" ||
  { echo "installed quill monitor did not start: $(cat "$monitor_log")" >&2; exit 1; }
[ -f "$root/usr/lib/systemd/system/quill-monitor.service" ] || { echo "the package lacks quill-monitor.service" >&2; exit 1; }
readelf -d "$quill" | grep -q 'RUNPATH.*\$ORIGIN/\.\./lib/quill' || { echo "quill lacks its RUNPATH" >&2; exit 1; }
echo "package ok: $deb"

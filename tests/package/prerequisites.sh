# What both package tests need, sourced by them with `root` set and the tools
# they use as arguments of needs_tools: skipped (77) where a tool or a build is
# missing, or failed when ZEN_WINE_REQUIRED=1 (scripts/test, which builds and
# installs them all).
unable() {
  if [ "${ZEN_WINE_REQUIRED:-}" = 1 ]; then echo "cannot run: $1"; exit 1; fi
  echo "skipped: $1"
  exit 77
}
needs_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || unable "no $tool (scripts/deps installs it)"
  done
  for f in build/windows/bin/Zentrak.exe build/windows/bin/zencheck.exe build/windows/bin/zenjrun.exe \
    build/windows-x64/bin/zenjrun.exe build/linux/java/tramvolo.jar build/linux/bin/zenprefix; do
    [ -f "$root/$f" ] || unable "no $f (build the windows, windows-x64 and linux presets)"
  done
}

# Shared by the project's scripts: package installation and the build.

# Debian packages the build, the tests and the run need.
SKYGLASS_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libxext-dev libxfixes-dev libxtst-dev libxinerama-dev libxrandr-dev
  xvfb x11-apps x11-utils x11-xserver-utils xdotool imagemagick
  openbox picom wmctrl
  g++-mingw-w64-i686 icoutils osslsigncode openssl python3
  clang libclang-rt-14-dev valgrind
)

# Installs the named Debian packages that are not installed yet.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "These packages are missing and this user cannot install them: ${missing[*]}" >&2
      return 1
    fi
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update -q ||
    echo "apt-get update failed; trying the install with the lists at hand" >&2
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
}

# Configures and builds into the given directory (default: build).
build_project() {
  local dir=${1:-build}
  shift || true
  cmake -S "$SKYGLASS_ROOT" -B "$SKYGLASS_ROOT/$dir" -G Ninja -DSKYGLASS_WERROR=ON "$@"
  cmake --build "$SKYGLASS_ROOT/$dir"
}

SKYGLASS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Shared by the project's scripts: package installation and the build.

# Debian packages the build, the tests and the run need.
SKYGLASS_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libx11-xcb-dev libxcb1-dev libxcb-xinerama0-dev libxext-dev libxfixes-dev libxtst-dev libxrandr-dev
  xvfb x11-apps x11-utils x11-xserver-utils xdotool imagemagick
  openbox picom wmctrl
  g++-mingw-w64-i686 icoutils osslsigncode openssl python3 python3-pefile
  clang libclang-rt-14-dev valgrind
)

# Wine runs the Windows programs and tests: its 32-bit loader (wine32, from
# Debian's i386 architecture) the product's 32-bit build, its 64-bit loader
# a 64-bit build of the same source where the kernel cannot run 32-bit code.
SKYGLASS_WINE_PACKAGES=(wine wine32:i386 wine64 g++-mingw-w64-x86-64 xvfb)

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

# Installs Wine, adding Debian's i386 architecture first when it is missing.
ensure_wine() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "Adding the i386 architecture for Wine's 32-bit loader" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" dpkg --add-architecture i386
  fi
  ensure_packages "${SKYGLASS_WINE_PACKAGES[@]}"
}

# The architecture of the Windows build that Wine runs here: i686 (the
# product's own build) when this kernel runs 32-bit programs, else x86_64.
windows_test_arch() {
  if /usr/lib/wine/wine --version >/dev/null 2>&1; then
    echo i686
  else
    echo x86_64
  fi
}

# The build directory of that Windows build, relative to the checkout.
windows_test_dir() {
  if [ "$(windows_test_arch)" = i686 ]; then echo build-windows; else echo build-windows64; fi
}

# Configures and builds into the given directory (default: build).
build_project() {
  local dir=${1:-build}
  shift || true
  cmake -S "$SKYGLASS_ROOT" -B "$SKYGLASS_ROOT/$dir" -G Ninja -DSKYGLASS_WERROR=ON "$@"
  cmake --build "$SKYGLASS_ROOT/$dir"
}

SKYGLASS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

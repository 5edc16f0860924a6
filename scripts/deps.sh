# Sourced by the scripts: installs the Debian packages the build needs when
# any is missing (a fresh machine has none of them).
VORN_PACKAGES="cmake ninja-build g++ clang pkg-config libgtest-dev libbenchmark-dev
  libjansson-dev libjsonparser-dev libtomcrypt-dev libtommath-dev libmbedtls-dev
  libbsd-dev uuid-dev libclang-rt-14-dev openssl ${VORN_EXTRA_PACKAGES:-}"

vorn_install_deps() {
    local missing=""
    local p
    for p in $VORN_PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    if [ -n "$missing" ]; then
        echo "Installing:$missing"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
    fi
}

# Sourced by the scripts: installs the Debian packages the build needs when
# any is missing (a fresh machine has none of them).
VORN_PACKAGES="cmake ninja-build g++ clang pkg-config libgtest-dev libbenchmark-dev
  libjansson-dev libjsonparser-dev libtomcrypt-dev libtommath-dev libmbedtls-dev
  libbsd-dev uuid-dev libclang-rt-14-dev openssl curl libcurl4-openssl-dev libmodbus-dev iproute2 ${VORN_EXTRA_PACKAGES:-}"

# apt and dpkg keep one state for the whole machine. Two scripts changing it
# at once break each other: two "dpkg --add-architecture" race on
# /var/lib/dpkg/arch, and a second "apt-get update" fails outright on the
# lists lock the first one holds. Every change made here goes through this
# one lock, so parallel runs, and runs from other clones on the same
# machine, take their turn. Readers of the package lists (downloads) take it
# shared and run side by side.
VORN_APT_LOCK=/run/lock/vorn-apt.lock

vorn_sudo() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# vorn_apt_locked [-s] COMMAND...: runs COMMAND holding the apt lock
# (exclusive, or shared with -s); waits up to 15 minutes for it.
vorn_apt_locked() {
    local mode=-x
    if [ "$1" = -s ]; then mode=-s; shift; fi
    (
        flock "$mode" -w 900 9 || { echo "waited 15 minutes for $VORN_APT_LOCK, giving up" >&2; exit 1; }
        "$@"
    ) 9>>"$VORN_APT_LOCK"
}

# Waits for a dpkg or apt run that is not ours instead of failing at once.
VORN_APT_OPTS="-o DPkg::Lock::Timeout=600"

vorn_missing_packages() {
    local p missing=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    echo "$missing"
}

vorn_install_locked() {
    # Checked again under the lock: another run may have installed them.
    local missing
    missing=$(vorn_missing_packages "$@")
    [ -n "$missing" ] || return 0
    echo "Installing:$missing"
    vorn_sudo apt-get $VORN_APT_OPTS update -qq
    vorn_sudo env DEBIAN_FRONTEND=noninteractive apt-get $VORN_APT_OPTS install -y -qq $missing
}

vorn_install_deps() {
    [ -n "$(vorn_missing_packages $VORN_PACKAGES)" ] || return 0
    vorn_apt_locked vorn_install_locked $VORN_PACKAGES
}

# What the cross runs share: the cross compilers, qemu-user, the foreign
# architectures and package lists that know them. Prepared once, before any
# run downloads its own packages. The probe package is one every run needs;
# lists left from before an architecture was removed, or an architecture
# added by hand without an update, lack it.
VORN_CROSS_PROBE=libjansson-dev

vorn_cross_triple() {
    case "$1" in
        i386)  echo i686-linux-gnu ;;
        s390x) echo s390x-linux-gnu ;;
        *) return 1 ;;
    esac
}

vorn_cross_prepare_locked() {
    local a tools="" update=0
    for a in "$@"; do
        tools="$tools g++-$(vorn_cross_triple "$a")"
        [ "$a" = i386 ] || tools="$tools qemu-user"
    done
    vorn_install_locked $tools
    for a in "$@"; do
        if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
            echo "Adding the architecture $a"
            vorn_sudo dpkg --add-architecture "$a"
            update=1
        fi
        apt-cache show --no-all-versions "$VORN_CROSS_PROBE:$a" >/dev/null 2>&1 || update=1
    done
    [ "$update" = 0 ] || vorn_sudo apt-get $VORN_APT_OPTS update -qq
}

# vorn_cross_prepare ARCH...: prepares the shared pieces for these
# architectures (unknown names fail).
vorn_cross_prepare() {
    local a
    for a in "$@"; do
        vorn_cross_triple "$a" >/dev/null || { echo "unknown architecture: $a" >&2; return 2; }
    done
    vorn_apt_locked vorn_cross_prepare_locked "$@"
}

# Fetches the package lists again (a run whose download failed on lists that
# went stale meanwhile).
vorn_apt_refresh() {
    vorn_apt_locked vorn_sudo apt-get $VORN_APT_OPTS update -qq
}

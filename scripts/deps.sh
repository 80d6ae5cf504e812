# Sourced by ./play, ./run-tests and bench/*: installs the Debian packages
# that are missing, with apt-get when running as root. Where there is no
# Debian package tool (another distribution, macOS), it checks for the
# commands themselves instead and names the missing ones in one line.

# The command a package brings, where one tells that it is there; nothing for
# a library or a Python module, which the build itself checks.
command_of() {
    case "$1" in
        g++) echo c++ ;;
        g++-mingw-w64-x86-64-posix) echo x86_64-w64-mingw32-g++-posix ;;
        chromium-driver) echo chromedriver ;;
        python3-* | lib* | googletest | wine64 | time) ;;
        *) echo "$1" ;;
    esac
}

need_packages() {
    local missing=()
    local package command
    if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
        for package in "$@"; do
            command=$(command_of "$package")
            if [ -n "$command" ] && ! command -v "$command" >/dev/null 2>&1; then
                missing+=("$command")
            fi
        done
        [ ${#missing[@]} -eq 0 ] && return 0
        echo "Missing commands: ${missing[*]}; install them with your system's packages (README.md says what the build needs)" >&2
        exit 1
    fi
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing ${missing[*]} ..." >&2
    if ! apt-get install -y -qq "${missing[@]}" >/dev/null; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# CMake's own refusal of an older version takes several lines: one instead.
need_cmake() {
    local version
    version=$(cmake --version | sed -n '1s/[^0-9]*\([0-9][0-9.]*\).*/\1/p')
    if [ "$(printf '%s\n' 3.25 "$version" | sort -V | head -n1)" != 3.25 ]; then
        echo "CMake $version is older than 3.25, which the build needs; README.md says how to get a newer one" >&2
        exit 1
    fi
}

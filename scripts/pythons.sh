# Sourced by the other scripts: finds the Python interpreters the package supports.
# 3.13 is preferred; 3.12 is supported as well. VARNEL_PYTHON=/path/to/python picks one.

SUPPORTED_MIN=3.12
SUPPORTED_MAX=3.13

# Prints "3.13" for a Python that runs, nothing (and fails) otherwise.
python_version() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

# The first working interpreter of version $1: on PATH, then /usr/bin, then pyenv's versions.
find_python() {
    local version="$1" candidate
    # A pyenv shim may exist on PATH without that version selected: try to run it.
    if candidate="$(command -v "python$version" 2>/dev/null)" && "$candidate" -c 'import sys' 2>/dev/null; then
        echo "$candidate"; return 0
    fi
    if [ -x "/usr/bin/python$version" ] && "/usr/bin/python$version" -c 'import sys' 2>/dev/null; then
        echo "/usr/bin/python$version"; return 0
    fi
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/"python$version"; do
        if [ -x "$candidate" ] && "$candidate" -c 'import sys' 2>/dev/null; then
            echo "$candidate"; return 0
        fi
    done
    return 1
}

# Fails with a clear message unless $1 runs and is a supported version.
check_supported() {
    local version
    if ! version="$(python_version "$1")" || [ -z "$version" ]; then
        echo "error: $1 does not run as a Python interpreter." >&2
        return 1
    fi
    if ! "$1" -c "import sys; sys.exit(not ((3, 12) <= sys.version_info[:2] <= (3, 13)))"; then
        echo "error: $1 is Python $version; varnel_sdk needs Python $SUPPORTED_MIN or $SUPPORTED_MAX." >&2
        return 1
    fi
}

# The interpreter the scripts use: VARNEL_PYTHON if set, else the preferred 3.13.
chosen_python() {
    if [ -n "${VARNEL_PYTHON:-}" ]; then
        check_supported "$VARNEL_PYTHON" || return 1
        echo "$VARNEL_PYTHON"; return 0
    fi
    if find_python 3.13; then return 0; fi
    echo "error: Python 3.13 not found. Looked for a working python3.13 on PATH," >&2
    echo "       /usr/bin/python3.13 and \$PYENV_ROOT/versions/3.13.*/bin/python3.13." >&2
    echo "       Install Python 3.13 (e.g. 'apt-get install python3.13-dev' or 'pyenv install 3.13')," >&2
    echo "       or point VARNEL_PYTHON at a Python 3.12." >&2
    return 1
}

#!/usr/bin/env bash
# Sets up an isolated Python 3.13 environment, builds and installs velk_srm
# into it, and runs one job:
#   ./run.sh test    the whole test suite (on Linux under Xvfb, for the napari tests)
#   ./run.sh sanitize  the test suite against a build instrumented with
#                    AddressSanitizer and UndefinedBehaviorSanitizer, less the napari tests
#   ./run.sh demo    segment the bundled sample photograph, write results and a figure
#   ./run.sh bench   the speed and memory benchmark
#   ./run.sh docs    build the documentation site into site/, strictly (a broken link fails)
# VELK_VENV chooses the environment folder (default: .venv beside this script).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
venv="${VELK_VENV:-$here/.venv}"

find_python() {
    local candidate
    for candidate in "${PYTHON313:-}" python3.13 \
        "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13 \
        /usr/local/bin/python3.13 /usr/bin/python3.13; do
        [ -n "$candidate" ] || continue
        if "$candidate" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
            command -v "$candidate" 2>/dev/null || echo "$candidate"
            return 0
        fi
    done
    echo "run.sh: Python 3.13 with the venv module is required but was not found." >&2
    echo "        Looked for: \$PYTHON313, python3.13 on PATH, pyenv's versions/3.13*/bin," >&2
    echo "        /usr/local/bin and /usr/bin. Install Python 3.13 or set PYTHON313." >&2
    return 1
}

# What a build depends on: a new hash means a new build.
sources_hash() {
    find CMakeLists.txt pyproject.toml src srm python -type f ! -path '*/__pycache__/*' -print0 \
        | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}

# The requirements of an extra, one a line, as pyproject.toml lists them.
extra_requirements() {
    "$venv/bin/python" - "$1" <<'EOF_PY'
import sys, tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"][sys.argv[1]]))
EOF_PY
}

# The stamp lists what the environment holds, one item a line: "build HASH
# OPTIONS" for the installed build of velk-srm, and "requires REQUIREMENT" for
# each requirement of an extra installed into it. A job installs only what it
# needs and the stamp lacks, so switching between jobs installs nothing when
# nothing changed: a pip install checks every dependency and takes seconds
# even when nothing is to be done, and reinstalling the build far longer.
stamp_has() {
    [ -f "$venv/.installed" ] && grep -qxF -- "$1" "$venv/.installed"
}

# setup build|nobuild EXTRA [pip options for the build]
setup() {
    local build="$1" extras="$2"
    shift 2
    if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
        local py
        py="$(find_python)"
        echo "Creating $venv with $py"
        rm -rf "$venv"
        "$py" -m venv "$venv"
    fi
    local stamp="$venv/.installed" want="" requirement
    local missing=()
    while IFS= read -r requirement; do
        [ -z "$requirement" ] || stamp_has "requires $requirement" || missing+=("$requirement")
    done < <(extra_requirements "$extras")
    if [ "$build" = build ]; then
        want="build $(sources_hash) $*"
        stamp_has "$want" && want=""
    fi
    if [ -n "$want" ]; then
        # The build folder lives in the environment, so rebuilds are
        # incremental and environments side by side do not share one.
        "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
            --config-settings=build-dir="$venv/build" "$@" ".[$extras]"
    elif [ ${#missing[@]} -gt 0 ]; then
        "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "${missing[@]}"
    else
        return 0
    fi
    # The new build replaces the one before; requirements stay installed.
    {
        if [ -f "$stamp" ]; then grep -v '^build ' "$stamp" || true; fi
        [ -z "$want" ] || echo "$want"
        for requirement in "${missing[@]}"; do echo "requires $requirement"; done
    } > "$stamp.new"
    mv "$stamp.new" "$stamp"
}

# The napari tests draw the viewer, which needs an X server: on Linux the
# test suite runs under Xvfb, with the X libraries Qt's xcb platform loads.
DISPLAY_DEBS=(xvfb xauth libxkbcommon-x11-0 libxcb-icccm4 libxcb-image0 libxcb-keysyms1 libxcb-randr0
    libxcb-render-util0 libxcb-xinerama0 libxcb-xinput0 libxcb-xfixes0 libxcb-shape0 libxcb-cursor0
    libgl1 libegl1 libdbus-1-3)

# Installs what is missing when root on Debian or Ubuntu; otherwise names it and fails.
require_display() {
    local missing=() package
    if command -v dpkg >/dev/null 2>&1; then
        for package in "${DISPLAY_DEBS[@]}"; do
            dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
        done
    elif ! command -v xvfb-run >/dev/null 2>&1; then
        echo "run.sh: the napari tests need xvfb-run (Xvfb) and Qt's xcb libraries; install them" \
            "(on Debian and Ubuntu: ${DISPLAY_DEBS[*]})." >&2
        return 1
    fi
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "run.sh: installing ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    else
        echo "run.sh: the napari tests need these Debian packages, which are missing:" >&2
        echo "        sudo apt-get install ${missing[*]}" >&2
        return 1
    fi
}

job="${1:-}"
[ $# -gt 0 ] && shift
case "$job" in
    test)
        setup build test
        if [ "$(uname -s)" = Linux ]; then
            require_display
            # -a: a free display number, so runs side by side do not collide.
            exec xvfb-run -a -s "-screen 0 1600x1000x24" "$venv/bin/python" -m pytest "$@"
        fi
        exec "$venv/bin/python" -m pytest "$@"
        ;;
    sanitize)
        # An instrumented build beside the plain one: the build folder's CMake
        # cache would otherwise carry the option over to plain builds.
        venv="${VELK_VENV:-$here/.venv}-asan"
        # With debug information and unstripped, so that reports name the
        # source lines.
        setup build test --config-settings=cmake.define.VELK_SRM_SANITIZE=ON \
            --config-settings=cmake.build-type=RelWithDebInfo --config-settings=install.strip=false
        # python itself is not instrumented, so the runtimes must be loaded
        # first; CPython keeps memory until exit by design, so no leak report.
        asan="$(g++ -print-file-name=libasan.so)" ubsan="$(g++ -print-file-name=libubsan.so)"
        if [ ! -e "$asan" ] || [ ! -e "$ubsan" ]; then
            echo "run.sh: g++ has no sanitizer runtimes (Debian: libasan8, libubsan1)." >&2
            exit 1
        fi
        # A finding ends the process before pytest shows what it captured, so
        # pytest captures only Python's own streams here (--capture=sys): the
        # report the runtime writes to standard error stays on the console.
        # It also goes to files where the runtime honours log_path.
        reports="$venv/sanitizer-reports"
        rm -rf "$reports"
        mkdir -p "$reports"
        export LD_PRELOAD="$asan $ubsan"
        export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1:log_path=$reports/asan"
        export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
        export VELK_SRM_EXPECT_SANITIZED=1  # a test checks that the build is instrumented
        # Qt and OpenGL are not built for the preloaded runtimes, and the
        # plugin has no native code of its own: its tests and pytest plugins
        # are left out here (./run.sh test runs them), and so are the
        # documentation's examples, which open napari too and call the
        # extension only as the other tests do.
        echo "run.sh: tests/test_napari.py and tests/test_docs.py are left out under the sanitizers" >&2
        status=0
        "$venv/bin/python" -m pytest -p no:napari -p no:pytest-qt --ignore=tests/test_napari.py \
            --ignore=tests/test_docs.py --capture=sys "$@" \
            || status=$?
        if [ -n "$(ls -A "$reports")" ]; then
            echo "run.sh: sanitizer findings (also in $reports):" >&2
            cat "$reports"/* >&2
            [ "$status" -ne 0 ] || status=1
        fi
        exit "$status"
        ;;
    demo)
        setup build tools
        exec "$venv/bin/python" -m velk_srm_tools demo "$@"
        ;;
    bench)
        setup build bench
        exec "$venv/bin/python" bench/run_bench.py "$@"
        ;;
    docs)
        # The reference pages are read from the sources, so the site needs
        # no build of velk-srm.
        setup nobuild docs
        exec "$venv/bin/python" -m mkdocs build --strict --site-dir site "$@"
        ;;
    *)
        echo "usage: ./run.sh test|sanitize|demo|bench|docs [options]" >&2
        exit 2
        ;;
esac

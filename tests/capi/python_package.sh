#!/usr/bin/env bash
# The Python package as a user gets it: a pure wheel built from bindings/python with Debian's
# pip, installed into a fresh venv without any index, its tests run from there; without
# ZELVO_ANALYTICS_LIBRARY its import error names the variable; an installed copy
# (cmake --install) finds the library of its install, and a copy beside the library finds it.
#
#   python_package.sh PYTHON SOURCE_DIR LIBRARY ZELVO_ANALYTICSD INSTALLED_PREFIX
set -euo pipefail
python=$1 source=$2 library=$3 service=$4 prefix=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "python_package: $*" >&2; exit 1; }

# The source is copied: setuptools writes build/ and *.egg-info beside it.
cp -r "$source/bindings/python" "$work/src"
rm -rf "$work/src/tests/__pycache__" "$work/src/zelvo_analytics/__pycache__"
"$python" -m pip wheel -q --no-build-isolation --no-deps -w "$work/dist" "$work/src" >/dev/null
wheel=$(ls "$work"/dist/*.whl)
case "$(basename "$wheel")" in
  zelvo_analytics-*-py3-none-any.whl) ;;
  *) fail "not a pure wheel: $(basename "$wheel")" ;;
esac
"$python" - "$wheel" <<'PY' || fail "the wheel lacks py.typed or a module"
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
assert "zelvo_analytics/py.typed" in names and "zelvo_analytics/__init__.py" in names, names
PY

# A fresh venv (with the system's site packages only for pytest), the wheel without an index.
"$python" -m venv --system-site-packages "$work/venv"
venv_python=$work/venv/bin/python
"$venv_python" -m pip install -q --no-index "$wheel" >/dev/null
cd "$work"

# Without the variable, and with the library nowhere the package looks: the import error
# names the variable (skipped if the system's library path has the library).
if ! "$venv_python" -c 'import ctypes.util, sys; sys.exit(ctypes.util.find_library("ZelvoAnalyticsNativeClientLib") is not None)'; then
  echo "python_package: the system has the library; the import error is not checked"
else
  if message=$(env -u ZELVO_ANALYTICS_LIBRARY "$venv_python" -c 'import zelvo_analytics' 2>&1); then
    fail "imported without any library"
  fi
  grep -q "ImportError.*ZELVO_ANALYTICS_LIBRARY" <<<"$message" || fail "import error: $message"
fi

# The tests, from the installed package (not the source).
cp -r "$source/bindings/python/tests" "$work/tests"
ZELVO_ANALYTICS_LIBRARY=$library ZELVO_ANALYTICSD=$service PYTHONDONTWRITEBYTECODE=1 \
  "$venv_python" -c 'import zelvo_analytics, sys; sys.exit("/venv/" not in zelvo_analytics.__file__)' ||
  fail "the venv's python does not import the installed package"
# The package is made for the library of its version (Version.h, raised together).
ZELVO_ANALYTICS_LIBRARY=$library "$venv_python" -c \
  'import zelvo_analytics as za, sys; sys.exit(za.__version__ != za.library_version() and
    "zelvo_analytics/_version.py says %s, the library %s" % (za.__version__, za.library_version()))'
ZELVO_ANALYTICS_LIBRARY=$library ZELVO_ANALYTICSD=$service PYTHONDONTWRITEBYTECODE=1 \
  "$venv_python" -m pytest -q -p no:cacheprovider "$work/tests"

# The copy cmake --install made finds the library of its prefix by itself; a copy beside the
# library finds it there.
version() { env -u ZELVO_ANALYTICS_LIBRARY PYTHONPATH="$1" PYTHONDONTWRITEBYTECODE=1 "$python" -c \
  'import zelvo_analytics as za; print(za.library_version(), za.library._name)'; }
installed=$(find "$prefix" -path '*/zelvo_analytics/_installed.py' | head -1)
[ -n "$installed" ] || fail "cmake --install put no Python package under $prefix"
echo "installed: $(version "$(dirname "$(dirname "$installed")")")"
mkdir -p "$work/beside"
cp "$(dirname "$library")"/lib*.so* "$work/beside/"
cp -r "$source/bindings/python/zelvo_analytics" "$work/beside/"
echo "beside: $(version "$work/beside")"

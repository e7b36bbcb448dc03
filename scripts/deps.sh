#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing,
# then checks that the Python the tests run can import every module the tests
# and the documented client example import.
set -euo pipefail
cd "$(dirname "$0")/.."
pkgs=(
  g++ cmake ninja-build make pkg-config git ca-certificates
  libleveldb-dev libthrift-dev thrift-compiler libsnappy-dev zlib1g-dev
  libssl-dev liblzma-dev libmsgpack-cxx-dev libxxhash-dev nlohmann-json3-dev
  libboost-dev libre2-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 openssl ccache
)
# Python modules outside the standard library and their packages. python3-thrift
# imports six without depending on python3-six, so six is listed on its own.
py_modules=(
  thrift=python3-thrift
  six=python3-six
  websocket=python3-websocket
)
for m in "${py_modules[@]}"; do pkgs+=("${m#*=}"); done
# `deps.sh fuzz` also installs clang with its libFuzzer runtime.
if [ "${1:-}" = "fuzz" ]; then pkgs+=(clang libclang-rt-14-dev); fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The tests run Debian's python3 (tests/e2e/CMakeLists.txt): check that one.
py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3)
if ! "$py" scripts/check_py_imports.py . "${py_modules[@]}"; then
  echo "deps: a module the Python tests import is missing (see above)" >&2
  exit 1
fi

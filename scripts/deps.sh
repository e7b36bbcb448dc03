#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail
pkgs=(
  g++ cmake ninja-build make pkg-config git ca-certificates
  libleveldb-dev libthrift-dev thrift-compiler libsnappy-dev zlib1g-dev
  libssl-dev liblzma-dev libmsgpack-cxx-dev libxxhash-dev nlohmann-json3-dev
  libboost-dev libre2-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-thrift python3-websocket openssl ccache
)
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

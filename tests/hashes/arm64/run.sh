#!/usr/bin/env bash
# Cross-builds the SHA-2 sources and sha2_arm_main.cpp for ARM64 and runs the
# program under qemu-aarch64. Exit 77 (CTest: skipped) when the toolchain or
# the emulator is missing.
#   run.sh <source root> <work directory>
set -euo pipefail
src=$1
work=$2
cxx=aarch64-linux-gnu-g++
sysroot=/usr/aarch64-linux-gnu
if ! command -v "$cxx" >/dev/null || ! command -v qemu-aarch64 >/dev/null || [[ ! -d $sysroot/lib ]]; then
  echo "skipped: no aarch64 toolchain or qemu"
  exit 77
fi
launcher=()
if command -v ccache >/dev/null; then launcher=(ccache); fi
mkdir -p "$work"
sources=(src/results/errors.cpp src/utils/byteutils.cpp src/hashes/utils.cpp src/hashes/cpufeatures.cpp src/hashes/sha2_ref.cpp
         src/hashes/sha2_x86.cpp src/hashes/sha2_neon.cpp src/hashes/sha2.cpp tests/hashes/arm64/sha2_arm_main.cpp)
objects=()
for s in "${sources[@]}"; do
  o=$work/$(basename "${s%.cpp}").o
  "${launcher[@]}" "$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -I"$src/src" -c "$src/$s" -o "$o"
  objects+=("$o")
done
"$cxx" -o "$work/sha2_arm" "${objects[@]}"
timeout 600 qemu-aarch64 -L "$sysroot" "$work/sha2_arm" /usr/lib/python3/dist-packages/cryptography_vectors/hashes/SHA2

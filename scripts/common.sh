# Shared by the scripts: the project root, the CUDA toolkit on PATH, and a configured build.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if ! command -v nvcc >/dev/null 2>&1 && [ -x /usr/local/cuda/bin/nvcc ]; then
  export PATH="/usr/local/cuda/bin:$PATH"
fi
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# build_backend NAME [cmake options...]: configures and builds build/NAME.
build_backend() {
  local name="$1"
  shift
  cmake -S "$root" -B "$root/build/$name" -DPython_EXECUTABLE=/usr/bin/python3 "$@" >/dev/null
  cmake --build "$root/build/$name" -j "$jobs"
}

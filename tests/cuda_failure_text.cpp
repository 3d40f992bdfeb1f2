// Prints the CUDA runtime's text for the error a first device allocation reports on this
// machine, which is what the modules must pass on when no GPU can be used.
#include <cstdio>

#include <cuda_runtime.h>

int main()
{
    void* p = nullptr;
    cudaMalloc(&p, 4);
    const cudaError_t code = cudaGetLastError();
    if (code == cudaSuccess) {
        cudaFree(p);
        std::puts("no failure: a GPU is usable here");
        return 1;
    }
    std::puts(cudaGetErrorString(code));
    return 0;
}

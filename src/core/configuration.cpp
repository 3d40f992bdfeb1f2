// What the library was built with (from the build's definitions) and what it finds where
// it runs (the CUDA runtime's answers), for the front ends' reports.
#include <cstdio>
#include <string>

#include "tvreg/tvreg.h"
#if TV_HAS_CUDA
#include "gpu/gpu_runtime.h"
#endif

namespace tvreg {
namespace {

#if defined(TV_BACKEND_CPU)
constexpr const char* kBackend = "cpu";
#elif defined(TV_BACKEND_CUDA)
constexpr const char* kBackend = "cuda";
#elif defined(TV_BACKEND_SIM)
constexpr const char* kBackend = "sim";
#else
constexpr const char* kBackend = "auto";
#endif

#if TV_HAS_CUDA && !defined(TV_BACKEND_SIM)
// A CUDA version (1000 * major + 10 * minor) as "13.0".
std::string cuda_version_text(int version)
{
    // Integer division drops the rest: 12040 gives 12040 / 1000 = 12 and 40 / 10 = 4, so "12.4".
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}
#endif

// The OpenMP version of a _OPENMP date.
std::string openmp_text()
{
#ifdef _OPENMP
    const long date = _OPENMP;
    // Newest first, so a date between two entries takes the older one's version: 201611 fails the
    // 201811 test, passes 201511 and yields "4.5 (201611)".
    const char* version = date >= 202111   ? "5.2"
                          : date >= 202011 ? "5.1"
                          : date >= 201811 ? "5.0"
                          : date >= 201511 ? "4.5"
                          : date >= 201307 ? "4.0"
                                           : "3.1 or older";
    return std::string(version) + " (" + std::to_string(date) + ")";
#else
    return "none";
#endif
}

#if TV_HAS_CUDA
// Why calls run where they run, from what the runtime reports.
std::string gpu_reason(const detail::CudaStatus& s, bool on_gpu, size_t devices)
{
    // With no device to list, even a call that runs on the GPU backend goes on to the search for a
    // reason below.
    if (on_gpu && devices > 0) {
        return "calls run on " + std::string(devices == 1 ? "the GPU" : "the GPUs") + " listed";
    }
    std::string why;
#if defined(TV_BACKEND_SIM)
    why = "the stand-in reports no device (TV_SIM_DEVICES)";
#else
    // Zero has to be tested first, since it is also below any real runtime version and would
    // otherwise be reported as a driver that is too old.
    if (s.driver_version == 0) {
        why = "no NVIDIA driver found";
    } else if (s.driver_version < s.runtime_version) {
        why = "the driver supports CUDA " + cuda_version_text(s.driver_version) + ", older than the runtime's " +
              cuda_version_text(s.runtime_version);
    } else {
        why = "no CUDA device found";
    }
#endif
    if (!s.error.empty()) {
        why += " (the runtime: " + s.error + ")";
    }
#if defined(TV_BACKEND_AUTO)
    // The ending depends on the build, not on the cause found above: only the automatic backend
    // can fall back to the CPU.
    return why + "; calls run on the CPU";
#else
    return why + "; this build computes on the GPU only, so calls fail";
#endif
}
#endif

}  // namespace

// Gathers build facts from macros and asks the runtime again on each call, so two reports may
// differ, for example in free device memory.
Configuration configuration()
{
    Configuration c;
    c.version = TVREG_VERSION;
    c.backend = kBackend;
#if TV_HAS_CUDA
    const detail::CudaStatus s = detail::cuda_status();
#if defined(TV_BACKEND_SIM)
    c.cuda_runtime = "the CPU stand-in of the runtime (sim)";
    c.driver = "none (the stand-in)";
#else
    c.cuda_runtime = cuda_version_text(s.runtime_version);
    c.driver = s.driver_version > 0 ? cuda_version_text(s.driver_version) : "none found";
#endif
    c.cuda_architectures = TV_CUDA_ARCHITECTURES;
    c.devices = gpu_devices();
    // Needs c.devices filled by the line before, because the reason counts the devices listed.
    c.reason = gpu_reason(s, runs_on_gpu(), c.devices.size());
#else
    c.cuda_runtime = "none (a build without CUDA)";
    c.cuda_architectures = "none";
    c.driver = "not used";
    c.reason = "this build has no GPU backend (TV_BACKEND=cpu); calls run on the CPU";
#endif
    c.cpu_threads = cpu_threads();
    c.openmp = openmp_text();
    c.mpi = TV_MPI_VERSION;
    c.hdf5 = TV_HDF5_VERSION;
    return c;
}

std::string configuration_text(const Configuration& c)
{
    std::string devices;
    for (const GpuDevice& d : c.devices) {
        char memory[64];
        // Sizes are in decimal gigabytes: 8589934592 bytes print as 8.6, not 8.0.
        std::snprintf(memory, sizeof memory, "%.1f of %.1f GB free", d.free_bytes / 1e9, d.total_bytes / 1e9);
        devices += "\n  " + std::to_string(d.index) + ": " + d.name + ", " + memory;
    }
    // Each device entry starts with its own line break, so the list sits under the count, and with
    // no devices "GPUs: none" is followed directly by the next heading.
    return "tvreg " + c.version + "\nbackend: " + c.backend + "\nCUDA runtime: " + c.cuda_runtime +
           "\nCUDA architectures: " + c.cuda_architectures + "\nNVIDIA driver: " + c.driver +
           "\nGPUs: " + (c.devices.empty() ? "none" : std::to_string(c.devices.size())) + devices +
           "\nwhere calls run: " + c.reason + "\nCPU threads: " + std::to_string(c.cpu_threads) +
           "\nOpenMP: " + c.openmp + "\nMPI: " + c.mpi + "\nHDF5: " + c.hdf5 + "\n";
}

}  // namespace tvreg

// The GPUs a call uses, for the API's calls within one process and across an MPI job's.
#pragma once

#include <vector>

namespace tvreg::detail {

// The devices the calling thread's calls use (set_gpu_devices(), else TVREG_DEVICES, else
// every device the runtime reports), checked against the runtime; none when calls run on
// the CPU. A list that names a device the runtime does not report, or one twice, throws
// std::invalid_argument.
std::vector<int> gpu_devices_in_use();

}  // namespace tvreg::detail

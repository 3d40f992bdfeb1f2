// Which backend runs a call. `cpu` builds have no GPU code at all; `cuda` builds always
// use the GPU; `auto` builds use it when the CUDA runtime reports a device.
#pragma once

#if TV_HAS_CUDA
#include "gpu_runtime.h"

inline bool gpu_selected()
{
#if defined(TV_BACKEND_AUTO)
    return cuda_device_present();
#else
    return true;
#endif
}
#endif

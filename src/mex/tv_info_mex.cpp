// tv_info() prints what the modules were built with and what they find here; info =
// tv_info() returns it as a struct instead.
#include "mex/mex_gateway.h"

namespace t = texts::tv_info;

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* /*prhs*/[])
{
    if (nrhs != 0 || nlhs > 1) {
        raise_module_error(t::kIdentifier, t::kUsage);
    }
    const tvreg::Configuration c = tvreg::configuration();
    if (nlhs == 0) {
        mexPrintf("%s", tvreg::configuration_text(c).c_str());
        return;
    }
    const char* fields[] = {"version", "backend", "cuda_runtime", "cuda_architectures",
                            "driver",  "gpus",    "reason",       "cpu_threads",
                            "openmp",  "mpi",     "hdf5"};
    mxArray* s = mxCreateStructMatrix(1, 1, 11, fields);
    mxSetField(s, 0, "version", mxCreateString(c.version.c_str()));
    mxSetField(s, 0, "backend", mxCreateString(c.backend.c_str()));
    mxSetField(s, 0, "cuda_runtime", mxCreateString(c.cuda_runtime.c_str()));
    mxSetField(s, 0, "cuda_architectures", mxCreateString(c.cuda_architectures.c_str()));
    mxSetField(s, 0, "driver", mxCreateString(c.driver.c_str()));
    // One row per GPU in use: its CUDA device number, free and total bytes.
    mxArray* gpus = mxCreateDoubleMatrix(c.devices.size(), 3, mxREAL);
    double* g = mxGetPr(gpus);
    const size_t n = c.devices.size();
    for (size_t k = 0; k < n; ++k) {
        g[k] = c.devices[k].index;
        g[n + k] = static_cast<double>(c.devices[k].free_bytes);
        g[2 * n + k] = static_cast<double>(c.devices[k].total_bytes);
    }
    mxSetField(s, 0, "gpus", gpus);
    mxSetField(s, 0, "reason", mxCreateString(c.reason.c_str()));
    mxSetField(s, 0, "cpu_threads", mxCreateDoubleScalar(c.cpu_threads));
    mxSetField(s, 0, "openmp", mxCreateString(c.openmp.c_str()));
    mxSetField(s, 0, "mpi", mxCreateString(c.mpi.c_str()));
    mxSetField(s, 0, "hdf5", mxCreateString(c.hdf5.c_str()));
    plhs[0] = s;
}

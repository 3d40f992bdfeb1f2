// tv_sim: test controls of the CUDA stand-in from Octave or MATLAB.
//   tv_sim('fail', KIND, N)  the Nth call of KIND from now on fails once; KIND is one of
//                            'malloc', 'memcpy', 'memset', 'launch', 'free'
//   tv_sim('clear')          disarms every pending injected failure
//   n = tv_sim('live')       device buffers allocated and not yet freed
//   c = tv_sim('counters')   what the GPUs would have done since tv_sim('reset'): a struct of
//                            launches, h2d, d2h, d2d and peer (bytes copied) and mallocs;
//                            tv_sim('counters', D) those of device D
//   tv_sim('reset')          sets the counters to zero
//   tv_sim('devices', N, B)  models N devices of B bytes each (0: 80 GB); N = 0 goes back to
//                            TV_SIM_DEVICES and TV_SIM_DEVICE_MEMORY
#include <cstring>

#include "mex.h"
#include "sim/tv_sim_control.h"

static const char* const kId = "tv_sim:usage";

static SimCall call_named(const char* name)
{
    const char* const names[] = {"malloc", "memcpy", "memset", "launch", "free"};
    for (int k = 0; k < static_cast<int>(SimCall::Count); ++k) {
        if (std::strcmp(name, names[k]) == 0) {
            return static_cast<SimCall>(k);
        }
    }
    mexErrMsgIdAndTxt(kId, "unknown call kind '%s'", name);
    return SimCall::Count;
}

void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    char command[16] = {};
    char kind[16] = {};
    if (nrhs < 1 || mxGetString(prhs[0], command, sizeof command) != 0) {
        mexErrMsgIdAndTxt(
            kId,
            "usage: tv_sim('fail', KIND, N), tv_sim('clear'), tv_sim('live'), tv_sim('counters'[, DEVICE]), "
            "tv_sim('reset') or tv_sim('devices', COUNT, BYTES)");
    }
    if (std::strcmp(command, "fail") == 0 && nrhs == 3 && mxGetString(prhs[1], kind, sizeof kind) == 0) {
        tv_sim_fail_nth(call_named(kind), static_cast<int64_t>(mxGetScalar(prhs[2])));
    } else if (std::strcmp(command, "clear") == 0) {
        tv_sim_clear_faults();
    } else if (std::strcmp(command, "live") == 0) {
        plhs[0] = mxCreateDoubleScalar(static_cast<double>(tv_sim_live_buffers()));
    } else if (std::strcmp(command, "counters") == 0) {
        const char* fields[] = {"launches", "h2d", "d2h", "d2d", "peer", "mallocs"};
        const SimCounters c =
            nrhs > 1 ? tv_sim_device_counters(static_cast<int>(mxGetScalar(prhs[1]))) : tv_sim_counters();
        const int64_t values[] = {c.launches, c.h2d, c.d2h, c.d2d, c.peer, c.mallocs};
        plhs[0] = mxCreateStructMatrix(1, 1, 6, fields);
        for (int k = 0; k < 6; ++k) {
            mxSetField(plhs[0], 0, fields[k], mxCreateDoubleScalar(static_cast<double>(values[k])));
        }
    } else if (std::strcmp(command, "reset") == 0) {
        tv_sim_reset_counters();
    } else if (std::strcmp(command, "devices") == 0 && nrhs == 3) {
        tv_sim_set_devices(static_cast<int>(mxGetScalar(prhs[1])), static_cast<uint64_t>(mxGetScalar(prhs[2])));
    } else {
        mexErrMsgIdAndTxt(
            kId,
            "usage: tv_sim('fail', KIND, N), tv_sim('clear'), tv_sim('live'), tv_sim('counters'[, DEVICE]), "
            "tv_sim('reset') or tv_sim('devices', COUNT, BYTES)");
    }
}

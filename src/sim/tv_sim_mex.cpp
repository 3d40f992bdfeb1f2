// tv_sim: test controls of the CUDA stand-in from Octave or MATLAB.
//   tv_sim('fail', KIND, N)  the Nth call of KIND from now on fails once; KIND is one of
//                            'malloc', 'memcpy', 'memset', 'launch', 'free'
//   tv_sim('clear')          disarms every pending injected failure
//   n = tv_sim('live')       device buffers allocated and not yet freed
//   c = tv_sim('counters')   what a GPU would have done since tv_sim('reset'): a struct of
//                            launches, h2d, d2h and d2d (bytes copied) and mallocs
//   tv_sim('reset')          sets the counters to zero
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
            "usage: tv_sim('fail', KIND, N), tv_sim('clear'), tv_sim('live'), tv_sim('counters') or tv_sim('reset')");
    }
    if (std::strcmp(command, "fail") == 0 && nrhs == 3 && mxGetString(prhs[1], kind, sizeof kind) == 0) {
        tv_sim_fail_nth(call_named(kind), static_cast<int64_t>(mxGetScalar(prhs[2])));
    } else if (std::strcmp(command, "clear") == 0) {
        tv_sim_clear_faults();
    } else if (std::strcmp(command, "live") == 0) {
        plhs[0] = mxCreateDoubleScalar(static_cast<double>(tv_sim_live_buffers()));
    } else if (std::strcmp(command, "counters") == 0) {
        const char* fields[] = {"launches", "h2d", "d2h", "d2d", "mallocs"};
        const SimCounters c = tv_sim_counters();
        const int64_t values[] = {c.launches, c.h2d, c.d2h, c.d2d, c.mallocs};
        plhs[0] = mxCreateStructMatrix(1, 1, 5, fields);
        for (int k = 0; k < 5; ++k) {
            mxSetField(plhs[0], 0, fields[k], mxCreateDoubleScalar(static_cast<double>(values[k])));
        }
    } else if (std::strcmp(command, "reset") == 0) {
        tv_sim_reset_counters();
    } else {
        mexErrMsgIdAndTxt(
            kId,
            "usage: tv_sim('fail', KIND, N), tv_sim('clear'), tv_sim('live'), tv_sim('counters') or tv_sim('reset')");
    }
}

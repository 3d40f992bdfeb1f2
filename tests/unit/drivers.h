// The drivers a test runs: the CPU backend always, and the CUDA sources as well when they
// run on the CPU stand-in of the runtime.
#pragma once

#include <vector>

using namespace tvreg::detail;

template <class Fn>
struct NamedDriver {
    const char* name;
    Fn* run;
};

#ifdef TV_SIM
#define TV_TEST_DRIVERS(cpu, cuda) (std::vector<NamedDriver<decltype(cpu)>>{{"cpu", cpu}, {"sim", cuda}})
#else
#define TV_TEST_DRIVERS(cpu, cuda) (std::vector<NamedDriver<decltype(cpu)>>{{"cpu", cpu}})
#endif

// How many threads the CPU backend starts, in a process of its own: OpenMP keeps the
// threads it has started, so these tests must run before anything else starts any.
#include <gtest/gtest.h>

#include <omp.h>
#include <sys/resource.h>

#include <dirent.h>

#include <fstream>
#include <string>

#include "cpu/cpu_drivers.h"
#include "reference.h"

using namespace tvreg::detail;

namespace {

int threads_of_this_process()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    closedir(dir);
    return count;
}

// Bytes of address space the process holds now.
rlim_t address_space_in_use()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) {
            return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
        }
    }
    return 0;
}

}  // namespace

// A tiny volume is less work than starting a thread: calls on it start none.
TEST(Team, SmallVolumesStartNoThread)
{
    omp_set_num_threads(8);
    const int before = threads_of_this_process();
    const ref::Volume img = ref::random_volume(12, 11, 10, 4);
    const int64_t size[3] = {img.nx, img.ny, img.nz};
    std::vector<float> out(img.v.size());
    pocs_tv_cpu(img.v.data(), out.data(), 0.5f, tvreg::kUnitSpacing.data(), size, 3);
    EXPECT_EQ(ref::first_mismatch(out, ref::descent(img, 0.5f, 3).v), -1);
    tvdenoising_cpu(img.v.data(), out.data(), tvreg::SmoothParams{15.0f, 3}, size);
    EXPECT_EQ(threads_of_this_process(), before);
}

// Under an address-space limit that leaves room for a few thread stacks only, a call that
// would use 16 threads runs on those that can be had, with the same bits, instead of
// OpenMP ending the process.
TEST(Team, ThreadsThatCannotBeStartedAreDoneWithout)
{
    omp_set_num_threads(16);
    const ref::Volume img = ref::random_volume(96, 96, 96, 9);
    const ref::Volume expected = ref::descent(img, 0.5f, 2);
    ref::Volume out{img.nx, img.ny, img.nz, std::vector<float>(img.v.size())};
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    // The call's own fields take about 8 MB; each thread's stack takes 8 MB or more.
    rlimit limited = saved;
    limited.rlim_cur = address_space_in_use() + (40u << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
    const int64_t size[3] = {img.nx, img.ny, img.nz};
    pocs_tv_cpu(img.v.data(), out.v.data(), 0.5f, tvreg::kUnitSpacing.data(), size, 2);
    const int threads = threads_of_this_process();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(ref::first_mismatch(out.v, expected.v), -1);
    EXPECT_LT(threads, 16) << "the limit leaves no room for 16 threads";
}

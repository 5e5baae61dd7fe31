// Version and hardware queries.
#include "vuro.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// Checks the library's version and hardware queries against fixed values and against what the
// operating system reports.
TEST(Version, NumberMatchesText) {
    const uint32_t n = vuro_version_number();
    EXPECT_EQ(n, 50080042u);
    // The number packs major, minor, patch and a final digit that the text omits: 50080042 splits
    // into 5, 008, 004 and 2.
    const std::string text = std::to_string(n / 10000000) + "." +
                             std::to_string((n / 10000) % 1000) + "." +
                             std::to_string((n / 10) % 1000);
    EXPECT_EQ(text, vuro_version_string());
    EXPECT_EQ(n % 10, 2u);
    EXPECT_STREQ(vuro_version_string(), "5.8.4");
}

TEST(Hardware, PhysicalMemoryIsPlausible) {
    const uint64_t mem = vuro_physmem();
    EXPECT_GT(mem, uint64_t(64) << 20);
    // Memory is made of whole pages, so a remainder would point to a wrong unit or a truncated
    // product.
    EXPECT_EQ(mem % uint64_t(sysconf(_SC_PAGESIZE)), 0u);
}

TEST(Hardware, ProcessorsFollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    const int usable = CPU_COUNT(&all);
    EXPECT_EQ(vuro_cputhreads(), uint32_t(usable));
    if (usable < 2) GTEST_SKIP() << "needs two processors to restrict the mask";

    // Restrict a child process to the first two usable processors; the answer follows the mask.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child narrows its own mask, leaving the parent's unchanged. It leaves through _exit,
    // which skips the exit handlers and stream flushing inherited from the test program, and
    // reports by status: 3 if the mask could not be set, 1 for a wrong count.
    if (child == 0) {
        cpu_set_t two;
        CPU_ZERO(&two);
        int picked = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &two);
                ++picked;
            }
        if (sched_setaffinity(0, sizeof(two), &two) != 0) _exit(3);
        _exit(vuro_cputhreads() == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

#include "platform/process/FreeMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnix {
namespace platform {
namespace {

// The C library's pools in use: malloc_info lists each one's heap.
int poolCount() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    if (!out) return -1;
    ::malloc_info(0, out);
    std::fclose(out);
    int count = 0;
    for (std::string info(text, size); info.find("<heap nr=") != std::string::npos;)
        info.erase(0, info.find("<heap nr=") + 1), ++count;
    std::free(text);
    return count;
}

// In a child of its own, where no other test has made threads yet: a crowd of
// threads that allocate at once shares at most one pool per CPU.
TEST(MemoryPools, ACrowdOfThreadsSharesAtMostOnePoolPerCpu) {
    if (poolCount() <= 0) GTEST_SKIP() << "this allocator (a sanitizer's) tells of no pools";
    EXPECT_EXIT(
        {
            limitMemoryPools();
            const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
            std::vector<std::thread> crowd;
            std::vector<void*> blocks(size_t(4 * cpus));
            // Each stays until all have allocated (at most 10 s): a thread
            // that ends hands its pool to the next one.
            std::atomic<size_t> allocated{0};
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (void*& block : blocks)
                crowd.emplace_back([&] {
                    block = std::malloc(64 * 1024);
                    ++allocated;
                    while (allocated.load() < blocks.size() && std::chrono::steady_clock::now() < end)
                        std::this_thread::yield();
                });
            for (std::thread& t : crowd) t.join();
            const int pools = poolCount();
            for (void* block : blocks) std::free(block);
            std::exit(pools > 0 && pools <= cpus ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
}  // namespace tarnix

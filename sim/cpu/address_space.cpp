#include "sim/cpu/address_space.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "sim/core/errors.h"

namespace nimbo {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The address space the process holds now, in bytes; 0 when it cannot be read.
std::size_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

void check_engine_address_space() {
    const std::size_t size = kEngineTranslationBuffer + kEngineHeadroom;
    // The same kind of mapping as the engine's, so that the kernel counts it alike.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
        ::munmap(p, size);
        return;
    }
    const int error = errno;
    std::string why = std::strerror(error);
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::size_t used = address_space_in_use();
        const std::size_t left = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
        char text[160];
        std::snprintf(text, sizeof text,
                      "the address space limit (ulimit -v) is %llu KiB, %zu MiB of it left",
                      static_cast<unsigned long long>(limit.rlim_cur / 1024), left / kMiB);
        why = text;
    }
    throw InputError("cannot reserve " + std::to_string(kEngineTranslationBuffer / kMiB) +
                     " MiB of address space for the CPU engine's translation buffer (" + why +
                     "); give a run at least " + std::to_string(kRunAddressSpaceKib) +
                     " KiB (ulimit -v " + std::to_string(kRunAddressSpaceKib) +
                     "), or run it on the interpreter (--engine interpreter)");
}

}  // namespace nimbo

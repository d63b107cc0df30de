#include "records/HugePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace storage {

void adviseHugePages(void* data, std::size_t size) {
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    // Refused (no such support, a range that is not private memory): nothing changes.
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace storage

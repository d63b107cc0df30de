#include "base/HugePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace storage {

namespace {
constexpr std::size_t hugePage = std::size_t(2) << 20;
// Room left in the last page for the allocator's and the array's headers.
constexpr std::size_t headerRoom = 2048;
}  // namespace

std::size_t hugePageSized(std::size_t bytes) {
    if (bytes < hugePage / 2) return bytes;
    return (bytes + headerRoom + hugePage - 1) / hugePage * hugePage - headerRoom;
}

void adviseHugePages(void* data, std::size_t size) {
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t start = (at + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (at + size) & ~(huge - 1);
    // Refused (no such support, a range that is not private memory): nothing changes. The range is an offset into
    // `data`, not a pointer made from an integer.
    if (end > start) ::madvise(static_cast<char*>(data) + (start - at), end - start, MADV_HUGEPAGE);
}

}  // namespace storage

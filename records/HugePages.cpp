#include "records/HugePages.h"

#include <sys/mman.h>

#include <algorithm>

#include <cstdint>
#include <system_error>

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
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    // Refused (no such support, a range that is not private memory): nothing changes.
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

PageWarmer::PageWarmer(void* data, std::size_t size, unsigned threads) {
    // madvise takes whole pages; the chunks end on 2 MB boundaries, so that
    // each is one huge page where the kernel has them.
    constexpr std::uintptr_t page = 4096;
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (to <= from || threads == 0) return;
    const std::uintptr_t firstBoundary = (from + hugePage) & ~(std::uintptr_t(hugePage) - 1);
    const auto warm = [this, from, to, firstBoundary, threads](unsigned first) {
        for (std::uintptr_t c = first;; c += threads) {
            const std::uintptr_t start = c == 0 ? from : firstBoundary + (c - 1) * hugePage;
            if (start >= to || m_stop.load(std::memory_order_relaxed)) return;
            const std::uintptr_t end = std::min<std::uintptr_t>(c == 0 ? firstBoundary : start + hugePage, to);
            // Refused (an older kernel): the owner faults the pages itself.
            if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) != 0) return;
        }
    };
    try {
        for (unsigned t = 0; t < threads; ++t) m_threads.emplace_back(warm, t);
    } catch (const std::system_error&) {
        // No thread to be had: the owner faults its pages as it writes them.
    }
}

PageWarmer::~PageWarmer() {
    m_stop = true;
    for (std::thread& t : m_threads) t.join();
}

}  // namespace storage

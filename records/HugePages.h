#pragma once

// Megabytes written once at start (the history as read, the parser's
// buffers) are faulted in a 4 KB page at a time; on a virtual machine a
// page fault costs more than the parsing of the page. Advised memory is
// backed by 2 MB pages where the kernel has them, and by small pages where
// it has not: the advice changes nothing but the time.

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace storage {

// Asks for huge pages for the whole 2 MB pages inside [data, data + size)
// that have not been touched yet.
void adviseHugePages(void* data, std::size_t size);

// A heap block of megabytes is a mapping of its own, placed on a 2 MB
// boundary when its length is a whole number of 2 MB pages; otherwise its
// first and last megabyte or so fall outside every huge page. The size,
// not below `bytes`, whose block fills whole huge pages (a little under,
// for the allocator's header). Small sizes are returned as they are.
std::size_t hugePageSized(std::size_t bytes);

// Faults in [data, data + size) on threads of its own, 2 MB at a time from
// the start, while the owner's thread fills it in order: the kernel zeroes
// each fresh page as it is faulted, and on one thread that zeroing takes
// longer than the parse that writes the pages. The contents are never
// touched (the kernel populates the pages), so the owner may write at once.
// Stops where it has got to when destroyed.
class PageWarmer {
public:
    PageWarmer(void* data, std::size_t size, unsigned threads);
    ~PageWarmer();
    PageWarmer(const PageWarmer&) = delete;
    PageWarmer& operator=(const PageWarmer&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

}  // namespace storage

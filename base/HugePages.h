#pragma once

// Megabytes written once at start (the history as read, the parser's
// buffers) are faulted in a 4 KB page at a time; on a virtual machine a
// page fault costs more than the parsing of the page. Advised memory is
// backed by 2 MB pages where the kernel has them, and by small pages where
// it has not: the advice changes nothing but the time.

#include <cstddef>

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

}  // namespace storage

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

}  // namespace storage

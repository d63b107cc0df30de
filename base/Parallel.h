#pragma once

// Work split into parts that run side by side.

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace parallel {

// Runs part(0) … part(count - 1): part 0 on the calling thread, the others on
// threads of their own; where fewer threads are to be had, the caller runs
// the rest itself. Returns once every part has run. A part must not throw.
template <class Part>
void runParts(size_t count, const Part& part) {
    std::vector<std::thread> threads;
    size_t k = 1;
    try {
        for (; k < count; ++k) threads.emplace_back(part, k);
    } catch (const std::system_error&) {
        // Fewer threads to be had.
    }
    for (size_t rest = k; rest < count; ++rest) part(rest);
    if (count > 0) part(size_t(0));
    for (std::thread& t : threads) t.join();
}

}  // namespace parallel

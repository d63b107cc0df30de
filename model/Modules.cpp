#include "model/Modules.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// A program of the build that does not lie beside the modules (a test)
// defines this to name their folder.
extern "C" __attribute__((weak)) const char* tandril_module_folder();

namespace modules {

namespace {

void* open(const char* file) {
    // Beside the program, in a build and once installed (in
    // <prefix>/<libdir>/tandril), in the folder a test names; then by name,
    // through the run path the build gives its benchmarks. (Under AddressSanitizer a search
    // by name starts from the sanitizer's runtime, which has no run path.)
    std::vector<std::filesystem::path> candidates;
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) candidates.push_back(program.parent_path() / file);
    if (tandril_module_folder)
        if (const char* folder = tandril_module_folder()) candidates.push_back(std::filesystem::path(folder) / file);
    for (const std::filesystem::path& candidate : candidates)
        if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

void* entry(const char* file, const char* entrySymbol) {
    void* handle = open(file);
    return handle ? dlsym(handle, entrySymbol) : nullptr;
}

}  // namespace modules

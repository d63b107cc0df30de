#include "model/OcrModule.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// A program of the build that does not lie beside the module (a test)
// defines this to name the module's folder.
extern "C" __attribute__((weak)) const char* tandril_ocr_module_folder();

namespace ocr {

namespace {

constexpr const char* moduleFile = "libtandril-ocr.so";

void* open() {
    // Beside the program in a build, in <prefix>/<libdir>/tandril once
    // installed, in the folder a test names; then by name, through the run
    // path the build gives its benchmarks. (Under AddressSanitizer a search
    // by name starts from the sanitizer's runtime, which has no run path.)
    std::vector<std::filesystem::path> candidates;
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        candidates.push_back(program.parent_path() / moduleFile);
        candidates.push_back(program.parent_path() / TANDRIL_OCR_FROM_BINDIR / moduleFile);
    }
    if (tandril_ocr_module_folder)
        if (const char* folder = tandril_ocr_module_folder()) candidates.push_back(std::filesystem::path(folder) / moduleFile);
    for (const std::filesystem::path& candidate : candidates)
        if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    return dlopen(moduleFile, RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

const ModuleTable* module() {
    // Loaded once, never unloaded.
    static const ModuleTable* const table = []() -> const ModuleTable* {
        void* handle = open();
        if (!handle) return nullptr;
        using Entry = const ModuleTable* (*)();
        const auto entry = reinterpret_cast<Entry>(dlsym(handle, "tandril_ocr_module"));
        const ModuleTable* found = entry ? entry() : nullptr;
        return found && found->version == moduleVersion ? found : nullptr;
    }();
    return table;
}

}  // namespace ocr

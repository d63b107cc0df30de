#include "model/OcrModule.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace ocr {

namespace {

constexpr const char* moduleFile = "libtandril-ocr.so";

void* open() {
    // Beside the program in a build, in <prefix>/<libdir>/tandril once
    // installed; then by name, through the run path the build gives its
    // tests and tools.
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path folder = program.parent_path();
        for (const std::filesystem::path& candidate : {folder / moduleFile, folder / TANDRIL_OCR_FROM_BINDIR / moduleFile})
            if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    }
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

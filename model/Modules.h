#pragma once

// Libraries that only some runs need (the screenshot recogniser, the
// keychain) live in modules of their own, loaded on first use, so that the
// window starts without them. Each module exports one extern "C" function
// that returns its table; the table starts with its version.

namespace modules {

// The entry function of the module file, from the first place the file
// loads; null when it loads nowhere or lacks the entry. Loaded modules stay.
void* entry(const char* file, const char* entrySymbol);

template <typename Table>
const Table* table(const char* file, const char* entrySymbol, int version) {
    using Entry = const Table* (*)();
    const auto found = reinterpret_cast<Entry>(entry(file, entrySymbol));
    const Table* table = found ? found() : nullptr;
    return table && table->version == version ? table : nullptr;
}

}  // namespace modules

#pragma once

// Shared by every fuzz target: the libFuzzer entry points and a few helpers.
// Linked either with libFuzzer (clang) or with ReplayMain.cpp, which runs each
// file of a corpus once.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fuzz {

inline QByteArray bytes(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// A broken invariant is a fault like a crash: stop so the input is kept.
[[noreturn]] inline void fault(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}
#define FUZZ_CHECK(cond)                   \
    do {                                   \
        if (!(cond)) ::fuzz::fault(#cond); \
    } while (0)

// Splits an input into pieces at a separator line, so one input can carry
// several texts (a question beside a reply, several files).
inline QList<QByteArray> pieces(const QByteArray& input, QByteArrayView separator) {
    QList<QByteArray> out;
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = input.indexOf(separator, from);
        if (at < 0) break;
        out.append(input.mid(from, at - from));
        from = at + separator.size();
    }
    out.append(input.mid(from));
    return out;
}

}  // namespace fuzz

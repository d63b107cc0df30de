#pragma once

// What a history's first screen needs, found without parsing (or even
// holding) the whole file: the top level's version and selection, and each
// relationship's place and outline fields, as JSON texts for a small parse.
// A few threads find every bracket that stands outside a string; a walk of
// the top levels then reads only the bytes around the large values it
// skips. The grammar of what is skipped is left unchecked.

#include <QByteArrayView>
#include <QtGlobal>

#include <optional>
#include <string>
#include <vector>

namespace outline {

// Bytes to scan: a file read in place, or bytes in memory.
class Source {
public:
    virtual ~Source() = default;
    virtual qint64 size() const = 0;
    // Reads [at, at + n) whole; false on an error or a file cut short.
    virtual bool read(qint64 at, char* into, qint64 n) const = 0;
    // The bytes themselves, when they are in memory.
    virtual const char* data() const { return nullptr; }
};

class MemorySource final : public Source {
public:
    explicit MemorySource(QByteArrayView bytes) : m_bytes(bytes) {}
    qint64 size() const override { return m_bytes.size(); }
    bool read(qint64 at, char* into, qint64 n) const override;
    const char* data() const override { return m_bytes.data(); }

private:
    QByteArrayView m_bytes;
};

// Read with pread, so the file's position is left where it stands.
class FileSource final : public Source {
public:
    FileSource(int fd, qint64 size) : m_fd(fd), m_size(size) {}
    qint64 size() const override { return m_size; }
    bool read(qint64 at, char* into, qint64 n) const override;

private:
    int m_fd;
    qint64 m_size;
};

struct Span {
    qint64 from = 0, to = 0;  // [from, to) in the source
};

struct Outline {
    bool bare = false;          // the older bare list
    std::string top;            // {"version":…,"selectedID":…}, every occurrence in order
    std::string outlines;       // [{"id":…,"isDemo":…,"profile":…,"savedDraft":…,"updatedAt":…},…]
    std::vector<Span> entries;  // each relationship as it stands
    std::vector<Span> skipped;  // the other top-level values: unknown keys', a list given earlier
};

// The bytes each thread scans at least: a smaller file is scanned by one.
constexpr qint64 partSize = qint64(2) << 20;

// The outline of the value that starts at `start` and runs to the end of
// the source; nullopt for anything unusual (another shape, a fault of any
// kind, a source that cannot be read), which the whole parse then decides.
// Keys are checked as the grammar checks them; values are not.
std::optional<Outline> scan(const Source& source, qint64 start, bool allowBareList, qint64 partSize = outline::partSize);

}  // namespace outline

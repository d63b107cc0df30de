#include "records/OutlineScan.h"

#include "base/FileRead.h"
#include "base/Parallel.h"
#include "records/RecordFields.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace outline {

bool MemorySource::read(qint64 at, char* into, qint64 n) const {
    if (at < 0 || n < 0 || at > m_bytes.size() - n) return false;
    std::memcpy(into, m_bytes.data() + at, size_t(n));
    return true;
}

bool FileSource::read(qint64 at, char* into, qint64 n) const {
    bool ended = false;
    return storage::readAt(m_fd, into, at, n, ended) == 0 && !ended;
}

namespace {

struct Unusual {};  // thrown inside the scan: the answer is nullopt

// A bracket outside strings: its offset, and which of { [ } ] it is, in 32
// bits; a history is far smaller than the 1 GB that leaves.
enum Kind : quint32 { OpenObject = 0, OpenArray = 1, CloseObject = 2, CloseArray = 3 };
constexpr qint64 offsetLimit = qint64(1) << 30;
quint32 bracket(qint64 at, Kind kind) { return (quint32(at) << 2) | kind; }
qint64 offsetOf(quint32 b) { return qint64(b >> 2); }
bool opens(quint32 b) { return (b & 2) == 0; }
bool sameShape(quint32 open, quint32 close) { return (open & 1) == (close & 1); }

bool isSpace(int c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Where a scan stands at the end of a buffer.
struct Lexer {
    bool inString = false;
    bool escaped = false;  // the next byte is escaped
    bool outside() const { return !inString && !escaped; }
};

// The first '"' or '\\' in p[i, n), or n. Text is nearly all of a history.
size_t quoteOrBackslash(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    for (; i + 32 <= n; i += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
        const auto lo = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(a, backslash))));
        const auto hi = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash))));
        if (const unsigned found = lo | (hi << 16)) return i + size_t(__builtin_ctz(found));
    }
#endif
    while (i < n && p[i] != '"' && p[i] != '\\') ++i;
    return i;
}

// Appends the brackets of p[0, n), which stands at `at` in the source;
// false once `out` holds `cap` of them.
bool scanBytes(const char* p, size_t n, qint64 at, Lexer& lexer, std::vector<quint32>& out, size_t cap) {
    size_t i = 0;
    if (lexer.escaped && n > 0) {
        lexer.escaped = false;
        i = 1;
    }
    while (i < n) {
        if (lexer.inString) {
            i = quoteOrBackslash(p, i, n);
            if (i >= n) break;
            if (p[i] == '"') {
                lexer.inString = false;
                ++i;
            } else if (i + 1 < n) {
                i += 2;
            } else {
                lexer.escaped = true;  // the escaped byte opens the next buffer
                break;
            }
            continue;
        }
        switch (p[i]) {
            case '"':
                lexer.inString = true;
                break;
            case '{':
                out.push_back(bracket(at + qint64(i), OpenObject));
                break;
            case '[':
                out.push_back(bracket(at + qint64(i), OpenArray));
                break;
            case '}':
                out.push_back(bracket(at + qint64(i), CloseObject));
                break;
            case ']':
                out.push_back(bracket(at + qint64(i), CloseArray));
                break;
            default:
                break;
        }
        if (out.size() >= cap) return false;
        ++i;
    }
    return true;
}

// One thread's share: [from, to), from a point outside any string.
struct Chunk {
    qint64 from = 0, to = 0;
    std::vector<quint32> brackets;
    Lexer end;
    bool ok = true;
};

// Small enough to stay in a core's cache between its read and its scan.
constexpr qint64 scanBuffer = 128 * 1024;

void scanChunk(const Source& source, Chunk& c) noexcept {
    // A history has a few brackets per message; far more means another
    // shape, read the slower way, and never more memory than the bytes.
    const size_t cap = size_t((c.to - c.from) / 8) + 65536;
    try {
        Lexer lexer;
        if (const char* d = source.data()) {
            c.ok = scanBytes(d + c.from, size_t(c.to - c.from), c.from, lexer, c.brackets, cap);
        } else {
            std::vector<char> buffer(size_t(std::min(scanBuffer, c.to - c.from)));
            for (qint64 at = c.from; at < c.to && c.ok;) {
                const qint64 n = std::min(qint64(buffer.size()), c.to - at);
                c.ok = source.read(at, buffer.data(), n) && scanBytes(buffer.data(), size_t(n), at, lexer, c.brackets, cap);
                at += n;
            }
        }
        c.end = lexer;
    } catch (...) {
        c.ok = false;
    }
}

// A byte that may follow a closing quote in JSON.
bool mayFollowClosingQuote(char c) { return isSpace(c) || c == ',' || c == ':' || c == '}' || c == ']'; }

// A point in [from, limit) where a string opens, found without reading
// what comes before: a quote that is not escaped (no backslash before it)
// and that no closing quote could be (in valid JSON). -1 if none. The chunk
// before it checks that its own scan, which started right, stands outside
// strings there, so a wrong pick (in a broken file) is never used.
qint64 opening(const Source& source, qint64 from, qint64 limit) {
    constexpr qint64 window = 16 * 1024;
    std::vector<char> w(size_t(window + 2));
    for (qint64 at = from; at < limit; at += window) {
        const qint64 first = at - 1;
        const qint64 n = std::min(window + 2, source.size() - first);
        if (n < 3 || !source.read(first, w.data(), n)) return -1;
        for (qint64 i = 1; i + 1 < n && first + i < limit; ++i)
            if (w[size_t(i)] == '"' && w[size_t(i - 1)] != '\\' && !mayFollowClosingQuote(w[size_t(i + 1)])) return first + i;
    }
    return -1;
}

// Every bracket outside strings from `start` on, in order, found by up to
// four threads; the same as one scan from `start` would find.
std::vector<quint32> bracketsOf(const Source& source, qint64 start, qint64 partSize) {
    if (source.size() >= offsetLimit) throw Unusual{};
    const qint64 length = source.size() - start;
    const qint64 threads = std::clamp<qint64>(qint64(std::thread::hardware_concurrency()), 1, 4);
    const qint64 parts = std::clamp<qint64>(length / std::max<qint64>(partSize, 1), 1, threads);
    std::vector<Chunk> chunks(1);
    chunks[0].from = start;
    for (qint64 k = 1; k < parts; ++k) {
        const qint64 at = opening(source, start + length * k / parts, start + length * (k + 1) / parts);
        if (at > chunks.back().from) chunks.emplace_back().from = at;
    }
    for (size_t k = 0; k < chunks.size(); ++k) chunks[k].to = k + 1 < chunks.size() ? chunks[k + 1].from : source.size();
    parallel::runParts(chunks.size(), [&](size_t k) { scanChunk(source, chunks[k]); });
    size_t total = 0;
    for (size_t k = 0; k < chunks.size(); ++k) {
        if (!chunks[k].ok || (k + 1 < chunks.size() && !chunks[k].end.outside())) throw Unusual{};
        total += chunks[k].brackets.size();
    }
    if (chunks.size() == 1) return std::move(chunks[0].brackets);
    std::vector<quint32> all;
    all.reserve(total);
    for (const Chunk& c : chunks) all.insert(all.end(), c.brackets.begin(), c.brackets.end());
    return all;
}

// For each opening bracket, the index of the one that closes it.
std::vector<quint32> partnersOf(const std::vector<quint32>& brackets) {
    std::vector<quint32> partner(brackets.size());
    std::vector<quint32> open;
    for (size_t i = 0; i < brackets.size(); ++i) {
        if (opens(brackets[i])) {
            open.push_back(quint32(i));
            continue;
        }
        if (open.empty() || !sameShape(brackets[open.back()], brackets[i])) throw Unusual{};
        partner[open.back()] = quint32(i);
        open.pop_back();
    }
    if (!open.empty()) throw Unusual{};
    return partner;
}

// The source read forward through a small window; a jump past a large
// value costs one read where the walk goes on.
class Reader {
public:
    explicit Reader(const Source& source) : m_source(source), m_size(source.size()), m_data(source.data()) {
        if (m_data) m_length = m_size;
    }

    qint64 size() const { return m_size; }

    int byte(qint64 at) {
        if (at >= m_size) return -1;
        if (at < m_at || at >= m_at + m_length) fill(at);
        return static_cast<unsigned char>(m_data[at - m_at]);
    }

    void append(Span s, std::string& out) {
        if (s.from >= m_at && s.to <= m_at + m_length) {
            out.append(m_data + (s.from - m_at), size_t(s.to - s.from));
            return;
        }
        const size_t was = out.size();
        out.resize(was + size_t(s.to - s.from));
        if (!m_source.read(s.from, out.data() + was, s.to - s.from)) throw Unusual{};
    }

private:
    void fill(qint64 at) {
        constexpr qint64 window = 8 * 1024;
        m_window.resize(size_t(window));
        const qint64 n = std::min(window, m_size - at);
        if (!m_source.read(at, m_window.data(), n)) throw Unusual{};
        m_data = m_window.data();
        m_at = at;
        m_length = n;
    }

    const Source& m_source;
    qint64 m_size;
    const char* m_data;
    qint64 m_at = 0, m_length = 0;
    std::vector<char> m_window;
};

// Whether the first screen reads the field of R with `key`.
template <typename R>
bool isOutline(const std::string& key) {
    const std::optional<unsigned> role = fields::roleOf<R>(key);
    return role && (*role & fields::Outline);
}

// The walk of the top levels, by the JSON grammar; every bracket it meets
// must be the scan's next one, so the two agree on where strings stand.
class Walk {
public:
    Walk(const Source& source, const std::vector<quint32>& brackets)
        : m_reader(source), m_brackets(brackets), m_partner(partnersOf(brackets)) {}

    Outline run(qint64 start, bool allowBareList) {
        Outline out;
        out.top.push_back('{');
        m_at = start;
        skipSpace();
        bool listFound = false;
        if (byte() == '[') {
            if (!allowBareList) throw Unusual{};
            readList(out);
            out.bare = true;
            listFound = true;
        } else if (byte() == '{') {
            const qint64 close = enter();
            if (!closesHere('}', close)) {
                do {
                    const std::string key = readKey();
                    if (isOutline<ConversationSnapshot>(key)) {
                        copyField(out.top, key, value());
                    } else if (key == fields::keyOf(&ConversationSnapshot::conversations)) {
                        if (byte() != '[') throw Unusual{};
                        readList(out);
                        listFound = true;
                    } else {
                        out.skipped.push_back(value());
                    }
                } while (!next('}', close));
            }
        } else {
            throw Unusual{};
        }
        // Nothing may follow the value.
        skipSpace();
        if (!listFound || m_at != m_reader.size()) throw Unusual{};
        out.top += '}';
        return out;
    }

private:
    int byte() { return m_reader.byte(m_at); }

    void skipSpace() {
        while (isSpace(byte())) ++m_at;
    }

    // The scan's bracket at the walk's place, which must open.
    size_t openingHere() {
        if (m_next >= m_brackets.size() || offsetOf(m_brackets[m_next]) != m_at || !opens(m_brackets[m_next])) throw Unusual{};
        return m_next;
    }

    // Into the object or array that opens here; where it closes.
    qint64 enter() {
        const size_t i = openingHere();
        ++m_next;
        ++m_at;
        return offsetOf(m_brackets[m_partner[i]]);
    }

    // Past `c` if it closes the value entered, at `close`.
    bool closesHere(char c, qint64 close) {
        skipSpace();
        if (byte() != c) return false;
        if (m_at != close || m_next >= m_brackets.size() || offsetOf(m_brackets[m_next]) != close) throw Unusual{};
        ++m_next;
        ++m_at;
        return true;
    }

    // Past a comma (false) or the closing `c` (true).
    bool next(char c, qint64 close) {
        skipSpace();
        if (byte() == ',') {
            ++m_at;
            return false;
        }
        if (closesHere(c, close)) return true;
        throw Unusual{};
    }

    void skipString() {
        ++m_at;
        for (;;) {
            const int c = byte();
            if (c < 0) throw Unusual{};
            ++m_at;
            if (c == '"') return;
            if (c == '\\') ++m_at;
        }
    }

    // A key and its colon, unescaped.
    std::string readKey() {
        skipSpace();
        if (byte() != '"') throw Unusual{};
        const qint64 from = m_at;
        skipString();
        std::string raw;
        m_reader.append(Span{from, m_at}, raw);
        skipSpace();
        if (byte() != ':') throw Unusual{};
        ++m_at;
        skipSpace();
        if (raw.find('\\') == std::string::npos) {
            // What the parser would refuse in a key: a control character, broken UTF-8.
            if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }) ||
                !simdjson::validate_utf8(raw.data(), raw.size()))
                throw Unusual{};
            return raw.substr(1, raw.size() - 2);
        }
        simdjson::dom::parser parser;
        std::string_view key;
        if (parser.parse(raw).get(key) != simdjson::SUCCESS) throw Unusual{};
        return std::string(key);
    }

    // Past the value here; where it stood.
    Span value() {
        const qint64 from = m_at;
        const int c = byte();
        if (c == '{' || c == '[') {
            const quint32 close = m_partner[openingHere()];
            m_next = close + 1;
            m_at = offsetOf(m_brackets[close]) + 1;
        } else if (c == '"') {
            skipString();
        } else {
            for (int b = c; b >= 0 && !isSpace(b) && b != ',' && b != '}' && b != ']' && b != ':'; b = byte()) ++m_at;
            if (m_at == from) throw Unusual{};
        }
        return Span{from, m_at};
    }

    // `"key":value`, the value as written; a comma first if `out` has a field.
    void copyField(std::string& out, const std::string& key, Span value) {
        if (out.size() > 1 && out.back() != '{' && out.back() != ',') out += ',';
        out += '"';
        out += key;
        out += "\":";
        m_reader.append(value, out);
    }

    // The list's entries, each an object, its outline's fields copied; a
    // list given twice keeps the last.
    void readList(Outline& out) {
        const qint64 from = m_at;
        const qint64 close = enter();
        if (m_list.to > 0) out.skipped.push_back(m_list);
        m_list = Span{from, close + 1};
        out.entries.clear();
        out.outlines.assign(1, '[');
        if (!closesHere(']', close)) {
            do {
                skipSpace();
                if (byte() != '{') throw Unusual{};
                readEntry(out);
            } while (!next(']', close));
        }
        out.outlines += ']';
    }

    void readEntry(Outline& out) {
        const qint64 from = m_at;
        const qint64 close = enter();
        if (!out.entries.empty()) out.outlines += ',';
        out.outlines += '{';
        if (!closesHere('}', close)) {
            do {
                const std::string key = readKey();
                const Span v = value();
                if (isOutline<Conversation>(key)) copyField(out.outlines, key, v);
            } while (!next('}', close));
        }
        out.outlines += '}';
        out.entries.push_back(Span{from, close + 1});
    }

    Reader m_reader;
    Span m_list;  // the list read last
    const std::vector<quint32>& m_brackets;
    std::vector<quint32> m_partner;
    size_t m_next = 0;  // the scan's next bracket
    qint64 m_at = 0;
};

}  // namespace

std::optional<Outline> scan(const Source& source, qint64 start, bool allowBareList, qint64 partSize) {
    try {
        const std::vector<quint32> brackets = bracketsOf(source, start, partSize);
        return Walk(source, brackets).run(start, allowBareList);
    } catch (const Unusual&) {
        return std::nullopt;
    }
}

}  // namespace outline

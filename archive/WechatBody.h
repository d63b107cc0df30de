#pragma once

// Turns one stored chat-message body into readable text: plain text comes back
// as it was (minus a leading sender-id line), recognised XML envelopes become a
// few short lines with bracketed labels, and anything that cannot be read
// safely becomes a fixed placeholder. Pure: no state, no files, no errors, so
// it may run on any thread.

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace WechatBody {

// One element of a parsed envelope.
struct Element {
    QString name;                       // lower-cased
    QMap<QString, QString> attributes;  // names as written (tests are case-sensitive)
    QString text;                       // character data and CDATA directly inside, in document order
    std::vector<std::unique_ptr<Element>> children;

    const Element* child(const QString& name) const;
    // The first direct child of that name, else the first match below the
    // children in document order; never the element itself.
    const Element* descendant(const QString& name) const;
    bool hasAttribute(const QString& name) const { return attributes.contains(name); }
};

inline constexpr int maxDepth = 3;
inline constexpr qsizetype maxInputBytes = 1'000'000;
inline constexpr int maxNesting = 64;
inline constexpr int maxElements = 10'000;

// Parses one envelope with no document type, no entity declarations and only
// the predefined and numeric character references; none on malformed input or
// when the nesting or element limit is passed.
std::unique_ptr<Element> parseEnvelope(const QString& xml);

// For tests: while alive, pattern searches on this thread are bounded by
// `steps` of the regex engine instead of the built-in limit. The bound counts
// steps, not time, so a search runs out the same way on any machine.
class PatternTimeLimit {
public:
    explicit PatternTimeLimit(int steps);
    ~PatternTimeLimit();
    PatternTimeLimit(const PatternTimeLimit&) = delete;
    PatternTimeLimit& operator=(const PatternTimeLimit&) = delete;

private:
    int m_previous;
};

// The only entry point the archive uses (with depth 0).
QString clean(const QString& text, int depth = 0);

QString readable(const Element& root, int depth);
QString field(const QString& text, int depth);
bool isWechatElement(const Element& element);
std::optional<QString> readableURL(const QString& text);
QString joined(const QStringList& parts);

}  // namespace WechatBody

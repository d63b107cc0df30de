/*
 * Turns the inline Markdown of one paragraph into HTML, whole or split into blocks at given text
 * positions. The parser goes over the characters once and appends nodes to a flat list; runs that
 * may mark emphasis and opening brackets are also kept on two stacks that point into that list. A
 * closing bracket or the end of the input settles the open runs, moving the nodes between a
 * matching pair into a wrapper, so the flat list becomes a tree. The renderer then walks the tree,
 * escaping the text and counting its characters to know where a block ends. Syntax that finds no
 * partner stays in the list as the literal text it was read as.
 */
#include "ui/InlineMarkdown.h"

#include <QHash>

#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace InlineMarkdown {
namespace {

// Deeper nesting stays literal text, so hostile input cannot exhaust the stack
// of the renderer or of Qt's HTML reader; with the bound on open brackets it
// also keeps the work linear in the paragraph's length.
constexpr int maximumNesting = 32;
// An opener beyond this number becomes plain text, which bounds the pass over the bracket stack
// made each time a link is formed.
constexpr size_t maximumOpenBrackets = 64;

enum class Kind { Text, Code, Emphasis, Strong, Strike, Link, Image };

// A piece of the result. Text and code carry text and no children; the other kinds carry children
// and show no text of their own.
struct Node {
    Kind kind = Kind::Text;
    QString text;         // Text, Code
    QString destination;  // Link, Image
    std::list<Node> children;
    // Levels of wrapping down from this node: 0 for text and code, otherwise one more than the
    // deepest child. Storing it lets the nesting checks look at siblings alone instead of walking
    // whole subtrees.
    int depth = 0;
};
using NodeList = std::list<Node>;
using NodeIt = NodeList::iterator;

// A run of asterisks, underscores or tildes that may still open or close emphasis. Its node holds
// the literal characters, and count must always equal the length of that node's text.
struct Delimiter {
    NodeIt node;
    char16_t ch = 0;
    int count = 0;
    // The length as first read. It is not reduced when part of the run is used, because the rule
    // of three in processEmphasis works on full lengths.
    int original = 0;
    bool canOpen = false;
    bool canClose = false;
    // Rises with each delimiter pushed, so stack positions can still be compared after entries in
    // between were erased.
    int seq = -1;
};
using DelimList = std::list<Delimiter>;
using DelimIt = DelimList::iterator;

// An opening bracket waiting for its partner. Its node holds the literal characters and is itself
// turned into the link or image when the tail is valid.
struct Bracket {
    NodeIt node;
    bool image = false;
    // Cleared when a link closes further in. The opener stays on the stack even so, to be paired
    // with its own closing bracket, which then becomes text.
    bool active = true;
    int bottomSeq = -1;  // delimiters with a higher number belong to the link text
};

// The four ranges are the printable ASCII characters other than space, letters and digits.
bool isAsciiPunctuation(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Start and end of the paragraph count as white space.
bool isWhitespace(char32_t c) {
    // Zero is what codePointBefore and codePointAt return beyond the ends of the paragraph.
    if (c == 0 || c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f') return true;
    // Takes in the wide spaces too, such as the ideographic space used in Chinese text.
    return QChar::category(c) == QChar::Separator_Space;
}

// Symbols count as punctuation beyond ASCII as well, so a run beside a currency sign is judged
// like one beside a comma.
bool isPunctuation(char32_t c) {
    if (c < 0x80) return isAsciiPunctuation(c);
    switch (QChar::category(c)) {
        case QChar::Punctuation_Connector:
        case QChar::Punctuation_Dash:
        case QChar::Punctuation_Open:
        case QChar::Punctuation_Close:
        case QChar::Punctuation_InitialQuote:
        case QChar::Punctuation_FinalQuote:
        case QChar::Punctuation_Other:
        case QChar::Symbol_Math:
        case QChar::Symbol_Currency:
        case QChar::Symbol_Modifier:
        case QChar::Symbol_Other:
            return true;
        default:
            return false;
    }
}

// Looks at the siblings from the first up to, but not including, the last; an empty range gives 0.
int maxDepth(NodeIt from, NodeIt to) {
    int d = 0;
    for (NodeIt it = from; it != to; ++it) d = std::max(d, it->depth);
    return d;
}

// Good for one parse, since the node list is moved out at the end. It holds a view, so the
// paragraph's text must outlive it.
class Parser {
public:
    // From `from` on; the text before it is read only as the character
    // before the first.
    Parser(QStringView s, qsizetype from) : m_s(s), m_pos(from) {
        // The sentinel keeps every walk down the stack inside the list.
        m_delims.push_back(Delimiter{m_nodes.end(), 0, 0, 0, false, false, -1});
        indexBacktickRuns();
    }

    // Each branch moves the position on by at least one character, which is what ends the loop.
    // Plain characters gather in the buffer and become a node when something else has to be
    // appended after them.
    NodeList parse() {
        const qsizetype n = m_s.size();
        while (m_pos < n) {
            const QChar c = m_s[m_pos];
            switch (c.unicode()) {
                case u'\\':
                    backslash();
                    break;
                case u'`':
                    codeSpan();
                    break;
                case u'*':
                case u'_':
                case u'~':
                    delimiterRun();
                    break;
                case u'[':
                    openBracket(false, 1);
                    break;
                case u'!':
                    if (m_pos + 1 < n && m_s[m_pos + 1] == u'[') {
                        openBracket(true, 2);
                    } else {
                        m_buffer += c;
                        ++m_pos;
                    }
                    break;
                case u']':
                    closeBracket();
                    break;
                case u'<':
                    if (!autolink()) {
                        m_buffer += c;
                        ++m_pos;
                    }
                    break;
                case 0:
                    // One character stands in for one, so text positions do not shift.
                    m_buffer += QChar::ReplacementCharacter;
                    ++m_pos;
                    break;
                default: {
                    // Plain text up to the next character that may start something.
                    qsizetype end = m_pos + 1;
                    while (end < n && !startsSyntax(m_s[end])) ++end;
                    m_buffer += m_s.mid(m_pos, end - m_pos);
                    m_pos = end;
                }
            }
        }
        flush();
        // The number -1 belongs to the sentinel, so this settles every delimiter still on the
        // stack. Brackets left open need no work: their nodes are text already.
        processEmphasis(-1);
        return std::move(m_nodes);
    }

public:
    // Has to name the same characters as the cases in parse. One missing here would be swallowed
    // whenever it came in the middle of a plain run, and plainLength would count past it.
    static bool startsSyntax(QChar c) {
        switch (c.unicode()) {
            case u'\\':
            case u'`':
            case u'*':
            case u'_':
            case u'~':
            case u'[':
            case u'!':
            case u']':
            case u'<':
            case 0:
                return true;
            default:
                return false;
        }
    }

private:
    // Joins surrogate pairs so that the category tests see the whole character; a lone half is
    // returned as it is. Before the starting position it still reads the real text, so a run there
    // is judged by its true neighbour.
    char32_t codePointBefore(qsizetype i) const {
        if (i <= 0) return 0;
        QChar low = m_s[i - 1];
        if (low.isLowSurrogate() && i >= 2 && m_s[i - 2].isHighSurrogate()) return QChar::surrogateToUcs4(m_s[i - 2], low);
        return low.unicode();
    }
    char32_t codePointAt(qsizetype i) const {
        if (i >= m_s.size()) return 0;
        QChar high = m_s[i];
        if (high.isHighSurrogate() && i + 1 < m_s.size() && m_s[i + 1].isLowSurrogate())
            return QChar::surrogateToUcs4(high, m_s[i + 1]);
        return high.unicode();
    }

    void flush() {
        if (m_buffer.isEmpty()) return;
        m_nodes.push_back(Node{Kind::Text, std::move(m_buffer), {}, {}, 0});
        // The string was moved from, so its content is not relied on until it is cleared.
        m_buffer.clear();
    }

    // Flushing first keeps the buffered text ahead of the new node. The iterator returned stays
    // valid while other list nodes are added, moved or erased, which the delimiter and bracket
    // stacks depend on.
    NodeIt pushText(QString text) {
        flush();
        m_nodes.push_back(Node{Kind::Text, std::move(text), {}, {}, 0});
        return std::prev(m_nodes.end());
    }

    // An escaped character goes straight to the buffer and so never reaches the switch in parse.
    // Before a letter, or at the very end, the backslash itself is shown.
    void backslash() {
        const qsizetype n = m_s.size();
        if (m_pos + 1 < n && isAsciiPunctuation(m_s[m_pos + 1].unicode())) {
            m_buffer += m_s[m_pos + 1];
            m_pos += 2;
        } else if (m_pos + 1 < n && m_s[m_pos + 1] == u'\n') {
            // A hard line break; the line break itself is kept anyway.
            m_buffer += u'\n';
            m_pos += 2;
        } else {
            m_buffer += u'\\';
            ++m_pos;
        }
    }

    // Lists the start of each backtick run under its length, in ascending order. This lets
    // codeSpan find a partner by binary search; scanning ahead from each unmatched run would take
    // quadratic time.
    void indexBacktickRuns() {
        const qsizetype n = m_s.size();
        for (qsizetype i = m_pos; i < n;) {
            if (m_s[i] != u'`') {
                ++i;
                continue;
            }
            qsizetype j = i;
            while (j < n && m_s[j] == u'`') ++j;
            m_backtickRuns[j - i].push_back(i);
            i = j;
        }
    }

    void codeSpan() {
        const qsizetype n = m_s.size();
        qsizetype end = m_pos;
        while (end < n && m_s[end] == u'`') ++end;
        const qsizetype length = end - m_pos;
        std::optional<qsizetype> closer;
        if (auto it = m_backtickRuns.find(length); it != m_backtickRuns.end()) {
            // The closer must be a run of exactly the same length. With two backticks at 0, one at
            // 4 and two at 7, the search starts at 2 in the list 0, 7 and finds 7; the single
            // backtick at 4 becomes content.
            auto found = std::lower_bound(it->second.begin(), it->second.end(), end);
            if (found != it->second.end()) closer = *found;
        }
        if (!closer) {
            // The whole run becomes text at once. Taking a single backtick would let the rest be
            // tried again as a shorter run.
            m_buffer += m_s.mid(m_pos, length);
            m_pos = end;
            return;
        }
        QString content = m_s.mid(end, *closer - end).toString();
        // One space comes off each end, so that content can begin or end with a backtick; content
        // made of spaces alone is kept whole.
        if (content.size() >= 2 && content.front() == u' ' && content.back() == u' ' && content.count(u' ') != content.size())
            content = content.mid(1, content.size() - 2);
        flush();
        m_nodes.push_back(Node{Kind::Code, std::move(content), {}, {}, 0});
        m_pos = *closer + length;
    }

    void delimiterRun() {
        const qsizetype n = m_s.size();
        const char16_t ch = m_s[m_pos].unicode();
        qsizetype end = m_pos;
        while (end < n && m_s[end] == ch) ++end;
        const int length = int(end - m_pos);
        const char32_t before = codePointBefore(m_pos);
        const char32_t after = codePointAt(end);
        // A run can open when text follows it directly and close when text precedes it directly.
        // Where that text is punctuation, the other side must be white space or punctuation too:
        // an asterisk between a letter and an opening quote can close but not open.
        const bool leftFlanking =
            !isWhitespace(after) && (!isPunctuation(after) || isWhitespace(before) || isPunctuation(before));
        const bool rightFlanking =
            !isWhitespace(before) && (!isPunctuation(before) || isWhitespace(after) || isPunctuation(after));
        bool canOpen = leftFlanking;
        bool canClose = rightFlanking;
        if (ch == u'_') {
            // Underscores inside a word do nothing: in snake_case the run flanks both ways with no
            // punctuation beside it, so both flags come out false.
            canOpen = leftFlanking && (!rightFlanking || isPunctuation(before));
            canClose = rightFlanking && (!leftFlanking || isPunctuation(after));
        }
        // One or two tildes strike text out; longer runs stay literal.
        if (ch == u'~' && length > 2) canOpen = canClose = false;
        NodeIt node = pushText(m_s.mid(m_pos, length).toString());
        // A run that can do neither is left as text and gets no stack entry.
        if (canOpen || canClose) m_delims.push_back(Delimiter{node, ch, length, length, canOpen, canClose, m_nextSeq++});
        m_pos = end;
    }

    void openBracket(bool image, int length) {
        if (m_brackets.size() >= maximumOpenBrackets) {
            m_buffer += m_s.mid(m_pos, length);
            m_pos += length;
            return;
        }
        NodeIt node = pushText(m_s.mid(m_pos, length).toString());
        // Records the top of the delimiter stack, so that closing this bracket settles just the
        // runs read after it. The sentinel is never erased, so there is always a last entry to
        // read.
        m_brackets.push_back(Bracket{node, image, true, m_delims.back().seq});
        m_pos += length;
    }

    void closeBracket() {
        // The text before the bracket has to be a node by now, or it would be missing from the
        // link's children.
        flush();
        if (m_brackets.empty()) {
            m_buffer += u']';
            ++m_pos;
            return;
        }
        Bracket bracket = m_brackets.back();
        // The opener is used up whether or not a link results, so the next closing bracket pairs
        // with the one before it.
        m_brackets.pop_back();
        std::optional<std::pair<QString, qsizetype>> tail;
        if (bracket.active) tail = linkTail(m_pos + 1);
        if (!tail || maxDepth(std::next(bracket.node), m_nodes.end()) >= maximumNesting) {
            m_buffer += u']';
            ++m_pos;
            return;
        }
        // The link takes a level of its own, so its content gets one fewer.
        processEmphasis(bracket.bottomSeq, maximumNesting - 1);
        // The opener's text node becomes the link where it stands. No stack entry points at the
        // nodes after it any more, since processEmphasis removed their delimiters and later
        // brackets were popped before this one, so they can be moved into the link.
        Node& link = *bracket.node;
        link.kind = bracket.image ? Kind::Image : Kind::Link;
        link.text.clear();
        link.destination = std::move(tail->first);
        link.children.splice(link.children.end(), m_nodes, std::next(bracket.node), m_nodes.end());
        link.depth = 1 + maxDepth(link.children.begin(), link.children.end());
        // Links never nest: earlier openers can no longer form one.
        if (!bracket.image)
            for (Bracket& b : m_brackets)
                if (!b.image) b.active = false;
        // Parsing goes on after the closing parenthesis; the destination and title never pass
        // through the switch in parse.
        m_pos = tail->second;
    }

    void skipSpaces(qsizetype& p) const {
        // Counts line breaks only when one is met, so a second one stops the skipping and a link
        // tail cannot reach across a blank line.
        int lineBreaks = 0;
        while (p < m_s.size() && (m_s[p] == u' ' || m_s[p] == u'\t' || (m_s[p] == u'\n' && lineBreaks++ == 0))) ++p;
    }

    // "(destination 'title')" after the closing bracket: the destination and
    // the position after ")".
    std::optional<std::pair<QString, qsizetype>> linkTail(qsizetype p) const {
        const qsizetype n = m_s.size();
        // The parenthesis must follow the bracket at once. Any failure here returns nothing and
        // leaves the parser's own position alone, so the characters are then read as ordinary
        // text.
        if (p >= n || m_s[p] != u'(') return std::nullopt;
        ++p;
        skipSpaces(p);
        QString destination;
        // Inside angle brackets the destination may hold spaces and unbalanced parentheses.
        if (p < n && m_s[p] == u'<') {
            ++p;
            for (;;) {
                if (p >= n || m_s[p] == u'\n' || m_s[p] == u'<') return std::nullopt;
                if (m_s[p] == u'>') {
                    ++p;
                    break;
                }
                // Steps over the backslash, so the line below appends the escaped character
                // without testing it as an end.
                if (m_s[p] == u'\\' && p + 1 < n && isAsciiPunctuation(m_s[p + 1].unicode())) ++p;
                destination += m_s[p++];
            }
        } else {
            // Balanced parentheses belong to the destination. In a(b) followed by another closing
            // parenthesis, the depth goes to 1 and back to 0, and the last one ends the tail.
            int depth = 0;
            while (p < n) {
                const QChar c = m_s[p];
                // White space or a control character ends the destination, which may be empty.
                if (c.unicode() <= 0x20 || c.unicode() == 0x7F) break;
                if (c == u'\\' && p + 1 < n && isAsciiPunctuation(m_s[p + 1].unicode())) {
                    destination += m_s[p + 1];
                    p += 2;
                    continue;
                }
                if (c == u'(') {
                    if (++depth > maximumNesting) return std::nullopt;
                } else if (c == u')') {
                    if (depth == 0) break;
                    --depth;
                }
                destination += c;
                ++p;
            }
            if (depth != 0) return std::nullopt;
        }
        // A title counts only if at least one space or line break separates it from the
        // destination.
        const qsizetype beforeSpaces = p;
        skipSpaces(p);
        if (p < n && p > beforeSpaces && (m_s[p] == u'"' || m_s[p] == u'\'' || m_s[p] == u'(')) {
            const QChar close = m_s[p] == u'(' ? QChar(u')') : m_s[p];
            ++p;
            // The title is checked for its end and then dropped. An escaped quote is stepped over
            // so that it does not end it early.
            for (;;) {
                if (p >= n) return std::nullopt;
                if (m_s[p] == u'\\' && p + 1 < n && isAsciiPunctuation(m_s[p + 1].unicode())) {
                    p += 2;
                    continue;
                }
                if (m_s[p] == close) {
                    ++p;
                    break;
                }
                ++p;
            }
            skipSpaces(p);
        }
        if (p >= n || m_s[p] != u')') return std::nullopt;
        return std::make_pair(destination, p + 1);
    }

    // On failure nothing has been appended and the position has not moved, so the caller can write
    // the angle bracket as text.
    bool autolink() {
        const qsizetype n = m_s.size();
        qsizetype p = m_pos + 1;
        auto isAsciiLetter = [](QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
        auto isAsciiDigit = [](QChar c) { return c >= u'0' && c <= u'9'; };
        // <scheme:anything-but-space-or-angle-brackets>
        if (p < n && isAsciiLetter(m_s[p])) {
            qsizetype q = p + 1;
            // A scheme has 2 to 32 characters. With 33 letters the loop stops after 32, finds a
            // letter instead of the colon and gives up; a single drive letter before a colon is
            // too short.
            while (q < n && q - p < 32 &&
                   (isAsciiLetter(m_s[q]) || isAsciiDigit(m_s[q]) || m_s[q] == u'+' || m_s[q] == u'.' || m_s[q] == u'-'))
                ++q;
            if (q - p >= 2 && q < n && m_s[q] == u':') {
                qsizetype r = q + 1;
                while (r < n && m_s[r].unicode() > 0x20 && m_s[r] != u'<' && m_s[r] != u'>' && m_s[r].unicode() != 0x7F) ++r;
                if (r < n && m_s[r] == u'>') {
                    QString uri = m_s.mid(p, r - p).toString();
                    // Any scheme makes a link node here; the renderer asks isOpenableLink whether
                    // it gets an anchor.
                    addAutolink(uri, uri);
                    m_pos = r + 1;
                    return true;
                }
            }
        }
        // <user@example.com>
        static const QString localChars = u".!#$%&'*+/=?^_`{|}~-"_s;
        qsizetype q = p;
        while (q < n && (isAsciiLetter(m_s[q]) || isAsciiDigit(m_s[q]) || localChars.contains(m_s[q]))) ++q;
        if (q == p || q >= n || m_s[q] != u'@') return false;
        qsizetype r = q + 1;
        // Each part of the domain between dots needs 1 to 63 letters, digits or hyphens, with no
        // hyphen at either end. The flag is true while the current part is still empty, which
        // catches leading, doubled and trailing dots.
        bool labelStart = true;
        qsizetype labelLength = 0;
        while (r < n && m_s[r] != u'>') {
            const QChar c = m_s[r];
            if (c == u'.') {
                if (labelStart || m_s[r - 1] == u'-') return false;
                labelStart = true;
                labelLength = 0;
            } else if (isAsciiLetter(c) || isAsciiDigit(c) || (c == u'-' && !labelStart)) {
                labelStart = false;
                if (++labelLength > 63) return false;
            } else {
                return false;
            }
            ++r;
        }
        if (r >= n || labelStart || m_s[r - 1] == u'-') return false;
        QString address = m_s.mid(p, r - p).toString();
        addAutolink(u"mailto:"_s + address, address);
        m_pos = r + 1;
        return true;
    }

    // The shown text becomes a child directly, without being parsed, so underscores in an address
    // cannot turn into emphasis.
    void addAutolink(QString destination, QString text) {
        flush();
        Node link{Kind::Link, {}, std::move(destination), {}, 1};
        link.children.push_back(Node{Kind::Text, std::move(text), {}, {}, 0});
        m_nodes.push_back(std::move(link));
    }

    // Matches emphasis delimiters above the given stack position, innermost
    // first, nesting no deeper than the limit, and removes every delimiter
    // above it.
    void processEmphasis(int bottomSeq, int nestingLimit = maximumNesting) {
        DelimIt current = m_delims.end();
        while (current != m_delims.begin() && std::prev(current)->seq > bottomSeq) --current;
        // Remembers, for each sort of closer, the stack position below which an earlier search
        // found no opener, so later closers of that sort stop there. Without it many unmatched
        // closers would each search the whole stack. The key holds what the rule of three depends
        // on.
        std::map<std::tuple<char16_t, bool, int>, int> openersBottom;
        while (current != m_delims.end()) {
            if (!current->canClose) {
                ++current;
                continue;
            }
            const char16_t ch = current->ch;
            const auto key = std::make_tuple(ch, current->canOpen, current->original % 3);
            int limit = bottomSeq;
            if (auto it = openersBottom.find(key); it != openersBottom.end()) limit = std::max(limit, it->second);
            // There is always an entry before the current one, because the sentinel is never
            // current. Its number -1 is never above the limit, so it also ends the search.
            DelimIt opener = std::prev(current);
            bool found = false;
            for (; opener->seq > limit; --opener) {
                if (opener->ch != ch || !opener->canOpen) continue;
                if (ch == u'~') {
                    // Tildes pair only with a run of equal length, one with one or two with two.
                    if (opener->count == current->count) {
                        found = true;
                        break;
                    }
                    continue;
                }
                // The rule of three: if either run could both open and close, lengths adding up to
                // a multiple of three do not match unless both are such multiples. Lengths 2 and 1
                // add up to 3 and are refused; 3 and 3 add up to 6 and may match.
                const bool oddMatch = (current->canOpen || opener->canClose) && (opener->original + current->original) % 3 == 0 &&
                                      !(opener->original % 3 == 0 && current->original % 3 == 0);
                if (!oddMatch) {
                    found = true;
                    break;
                }
            }
            if (found && maxDepth(std::next(opener->node), current->node) >= nestingLimit) found = false;
            if (!found) {
                // The current delimiter is left out of the recorded range, because it may itself
                // serve as an opener for a later closer.
                openersBottom[key] = std::prev(current)->seq;
                // A closer that cannot open is of no use to later runs and leaves the stack; its
                // characters remain as text.
                if (!current->canOpen)
                    current = m_delims.erase(current);
                else
                    ++current;
                continue;
            }
            // Each round uses one or two characters of both runs. With three asterisks on either
            // side, the first round takes two and makes strong text, leaving one each; the loop
            // then comes back to the same closer and wraps that in emphasis.
            int use = 1;
            Kind kind = Kind::Emphasis;
            if (ch == u'~') {
                use = current->count;
                kind = Kind::Strike;
            } else if (opener->count >= 2 && current->count >= 2) {
                use = 2;
                kind = Kind::Strong;
            }
            // Count and text shrink together, so whatever is left unused is shown literally.
            opener->count -= use;
            opener->node->text.chop(use);
            current->count -= use;
            current->node->text.chop(use);
            Node wrap{kind, {}, {}, {}, 0};
            // The nodes between the runs move into the wrapper, which then takes their place just
            // before the closer.
            wrap.children.splice(wrap.children.end(), m_nodes, std::next(opener->node), current->node);
            wrap.depth = 1 + maxDepth(wrap.children.begin(), wrap.children.end());
            m_nodes.insert(current->node, std::move(wrap));
            // Delimiters between the pair now point at nodes inside the wrapper. They must go, or
            // a later match would splice across two different lists.
            m_delims.erase(std::next(opener), current);
            // A used-up run is erased together with its empty node; one with characters left stays
            // for another match.
            if (opener->count == 0) {
                m_nodes.erase(opener->node);
                m_delims.erase(opener);
            }
            if (current->count == 0) {
                m_nodes.erase(current->node);
                current = m_delims.erase(current);
            }
        }
        DelimIt first = m_delims.end();
        while (first != m_delims.begin() && std::prev(first)->seq > bottomSeq) --first;
        // What is left can no longer match and stays as text. After a link this also keeps
        // emphasis from reaching across its edge.
        m_delims.erase(first, m_delims.end());
    }

    QStringView m_s;
    qsizetype m_pos;
    QString m_buffer;
    NodeList m_nodes;
    // The sentinel comes first, then the delimiters in rising order of their numbers.
    DelimList m_delims;
    std::vector<Bracket> m_brackets;
    std::map<qsizetype, std::vector<qsizetype>> m_backtickRuns;
    int m_nextSeq = 0;
};

// Writes the nodes as HTML, in blocks that start at the cuts asked for. Each
// block closes the elements open at its end and the next opens them again,
// so every block reads alone.
class Renderer {
public:
    // `cuts`: where blocks start, counted in characters of the text nodes
    // from the paragraph's start; `consumed`: where the text rendered starts.
    Renderer(const QList<qsizetype>& cuts, qsizetype consumed) : m_cuts(cuts), m_consumed(consumed) {
        while (m_nextCut < m_cuts.size() && m_cuts[m_nextCut] <= m_consumed) ++m_nextCut;
        // There is one block from the start, so finish never returns an empty list and its callers
        // may take the first.
        m_blocks.append({QString(), consumed, false});
    }

    // Calls itself once per level of the tree, which the parser's nesting limit keeps shallow.
    void render(const NodeList& nodes, bool insideLink) {
        for (const Node& node : nodes) {
            switch (node.kind) {
                case Kind::Text:
                    text(node.text);
                    break;
                case Kind::Code:
                    open(u"<code>"_s, u"</code>"_s);
                    text(node.text);
                    close();
                    break;
                case Kind::Emphasis:
                case Kind::Strong:
                case Kind::Strike: {
                    const QString tag = node.kind == Kind::Emphasis ? u"i"_s : node.kind == Kind::Strong ? u"b"_s : u"s"_s;
                    open(u"<"_s + tag + u">"_s, u"</"_s + tag + u">"_s);
                    render(node.children, insideLink);
                    close();
                    break;
                }
                case Kind::Link: {
                    const QUrl url(node.destination, QUrl::TolerantMode);
                    // An automatic link can stand inside the text of another link. The flag keeps
                    // the inner one from opening an anchor within an anchor.
                    if (!insideLink && isOpenableLink(url)) {
                        // Percent-encoding leaves ampersands as they are, so the address is still
                        // escaped for use in the attribute.
                        open(u"<a href=\""_s + url.toString(QUrl::FullyEncoded).toHtmlEscaped() + u"\">"_s, u"</a>"_s);
                        render(node.children, true);
                        close();
                    } else {
                        // A link that may not be opened loses its anchor but keeps its text.
                        render(node.children, insideLink);
                    }
                    break;
                }
                case Kind::Image:
                    // Never loaded: the description stands in for the picture.
                    render(node.children, insideLink);
                    break;
            }
        }
    }

    // Moves the blocks out, so it is called once, after render has closed every element it opened.
    QList<Block> finish() {
        // A line break held for a block that no text followed.
        if (m_heldBreak) m_out += u"<br />"_s;
        m_blocks.last().html = std::move(m_out);
        return std::move(m_blocks);
    }

private:
    void open(QString tag, QString closing) {
        m_out += tag;
        // Both tags are kept while the element is open, so that cut can close it and open it
        // again.
        m_open.emplace_back(std::move(tag), std::move(closing));
    }
    void close() {
        m_out += m_open.back().second;
        m_open.pop_back();
    }

    // Ends the block before the next shown character; the line break held
    // for it, if any, is the block's end.
    void cut() {
        // Closes from the innermost outwards; the next block opens them again from the outermost
        // inwards.
        for (auto it = m_open.rbegin(); it != m_open.rend(); ++it) m_out += it->second;
        m_blocks.last().html = std::move(m_out);
        m_out.clear();
        for (const auto& element : m_open) m_out += element.first;
        // The last value tells whether the new block goes on the same line, which it does unless a
        // line break ended the previous one. It has to be read before the flag is cleared.
        m_blocks.append({QString(), m_consumed, !m_heldBreak});
        m_heldBreak = false;
    }

    void text(QStringView t) {
        const qsizetype n = t.size();
        qsizetype i = 0;
        while (i < n) {
            // The cut waits until more text arrives, so a line break at the very end produces no
            // empty block.
            if (m_heldBreak) cut();
            // Characters left before the next cut. With none to come it is one more than what
            // remains, so that the take below covers everything: 6 left give room 7 and take 6.
            const qsizetype room = m_nextCut < m_cuts.size() ? m_cuts[m_nextCut] - m_consumed : n - i + 1;
            if (room <= 0) {
                ++m_nextCut;
                cut();
                continue;
            }
            // A cut just after a line break: the block's end stands for it.
            if (room == 1 && (t[i] == u'\n' || t[i] == u'\r')) {
                ++m_nextCut;
                ++i;
                ++m_consumed;
                m_heldBreak = true;
                continue;
            }
            // Stops one short of the cut, so that the last character before it can be tested for a
            // line break on its own. With a cut at 5 in an 11-character text, the takes are 4, 1
            // and, after the cut, 6.
            const qsizetype take = room == 1 ? 1 : std::min(n - i, room - 1);
            // Escaping comes after slicing, so positions count source characters and a cut cannot
            // fall inside an entity.
            m_out += escapedText(t.mid(i, take));
            m_consumed += take;
            i += take;
        }
    }

    // A reference, so the caller's list must outlive the renderer.
    const QList<qsizetype>& m_cuts;
    // The next cut to make. Cuts are taken in list order and so must ascend; the constructor
    // passes over those at or before the start.
    qsizetype m_nextCut = 0;
    qsizetype m_consumed;  // characters of text nodes passed
    QList<Block> m_blocks;
    QString m_out;
    std::vector<std::pair<QString, QString>> m_open;  // opening tag, closing tag
    // Set when a line break just before a cut has been passed but not written. The block's end
    // replaces it if text follows; otherwise finish writes it.
    bool m_heldBreak = false;
};

}  // namespace

QString escapedText(QStringView text) {
    auto plain = [](QChar c) {
        const char16_t u = c.unicode();
        // Every character that needs escaping lies at or below the greater-than sign, so the first
        // comparison settles letters and Chinese text at once.
        return u > u'>' || (u != u'<' && u != u'>' && u != u'&' && u != u'"' && u != u'\'' && u != u'\r' && u != u'\n' && u != 0);
    };
    QString out;
    // An eighth on top leaves room for some entities: 800 characters reserve 900. More than that
    // just grows the string.
    out.reserve(text.size() + text.size() / 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A run that needs no escaping in one piece.
        qsizetype end = i;
        while (end < text.size() && plain(text[end])) ++end;
        if (end > i) {
            out += text.mid(i, end - i);
            i = end;
            if (i == text.size()) break;
        }
        const QChar c = text[i];
        switch (c.unicode()) {
            case u'<':
                out += u"&lt;"_s;
                break;
            case u'>':
                out += u"&gt;"_s;
                break;
            case u'&':
                out += u"&amp;"_s;
                break;
            case u'"':
                out += u"&quot;"_s;
                break;
            case u'\'':
                out += u"&#39;"_s;
                break;
            case u'\r':
                // A carriage return and line feed together make one break, not two.
                if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
                out += u"<br />"_s;
                break;
            case u'\n':
                out += u"<br />"_s;
                break;
            case 0:
                out += QChar::ReplacementCharacter;
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Lets through just the three schemes named, and only with a host or an address. The scheme comes
// from QUrl in lower case, so capitals in the source make no difference; a relative link has no
// scheme and is refused.
bool isOpenableLink(const QUrl& url) {
    if (!url.isValid()) return false;
    const QString scheme = url.scheme();
    if (scheme == u"http"_s || scheme == u"https"_s) return !url.host().isEmpty();
    if (scheme == u"mailto"_s) return !url.path().isEmpty();
    return false;
}

// Without cuts there is exactly one block.
QString toHtml(QStringView paragraph) { return toHtmlBlocks(paragraph, {}).first().html; }

QList<Block> toHtmlBlocks(QStringView paragraph, const QList<qsizetype>& cuts, qsizetype from) {
    Parser parser(paragraph, from);
    const NodeList nodes = parser.parse();
    // The start serves the parser as a source position and the renderer as a count of shown
    // characters. The two agree when the text before it holds no syntax, as in the stretch
    // plainLength measures.
    Renderer renderer(cuts, from);
    renderer.render(nodes, false);
    QList<Block> blocks = renderer.finish();
    // Read again from a cut: the block there goes on the line as before.
    blocks.first().continuesLine =
        from > 0 && cuts.contains(from) && paragraph[from - 1] != u'\n' && paragraph[from - 1] != u'\r';
    return blocks;
}

// Over this leading stretch each source character is one shown character. For abc followed by an
// asterisk the result is 3; with no syntax at all it is the full length.
qsizetype plainLength(QStringView text) {
    qsizetype i = 0;
    while (i < text.size() && !Parser::startsSyntax(text[i])) ++i;
    return i;
}

}  // namespace InlineMarkdown

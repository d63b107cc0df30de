#include "base/TextRules.h"
#include "records/Records.h"

#include <QSet>

#include <algorithm>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace {

// Counts stand for how many items the material holds; a sum past the 64-bit
// range is capped rather than wrapped, so merging never fails or turns negative.
qint64 saturatingAdd(qint64 a, qint64 b) {
    qint64 sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

struct Masker {
    QString text;  // canonical (NFC) form
    qsizetype length = 0;
};

// The redactions to apply, longest first (stable), without the empty string and
// without those the user typed into the question.
QList<Masker> activeRedactions(const QList<QString>& redactions, const QString& question) {
    QList<Masker> out;
    out.reserve(redactions.size());
    for (const QString& r : redactions) {
        if (r.isEmpty() || text::contains(question, r)) continue;
        out.append({text::nfc(r), text::length(r)});
    }
    std::stable_sort(out.begin(), out.end(), [](const Masker& a, const Masker& b) { return a.length > b.length; });
    return out;
}

// Runs on every streamed partial answer: the text is normalised once, and a
// plain search rules out most strings before the grapheme-aware replacement.
QString mask(const QString& text, const QList<Masker>& redactions) {
    QString current = text::nfc(text);
    bool changed = false;
    for (const Masker& r : redactions) {
        if (!current.contains(r.text)) continue;
        QString next = text::replaceAll(current, r.text, r.length < 12 ? u"匿名对象"_s : u"[原聊天内容已隐藏]"_s);
        if (next == current) continue;
        current = std::move(next);
        changed = true;
    }
    return changed ? current : text;
}

}  // namespace

std::optional<PrivateEvidence> PrivateEvidence::combining(const QList<PrivateEvidence>& items) {
    if (items.isEmpty()) return std::nullopt;
    PrivateEvidence merged;
    QList<QString> texts;
    texts.reserve(items.size());
    QSet<QString> seen;  // by canonical form, so two spellings of one string count once
    for (const PrivateEvidence& item : items) {
        texts.append(item.text);
        merged.messageCount = saturatingAdd(merged.messageCount, item.messageCount);
        merged.conversationCount = saturatingAdd(merged.conversationCount, item.conversationCount);
        for (const QString& r : item.redactions) {
            if (seen.contains(text::nfc(r))) continue;
            seen.insert(text::nfc(r));
            merged.redactions.append(r);
        }
    }
    merged.text = texts.join(u"\n\n"_s);
    return merged;
}

QString PrivateEvidence::protectingDisplay(const QString& text, const QString& question) const {
    return mask(text, activeRedactions(redactions, question));
}

QString PrivateEvidence::protectingPartialDisplay(const QString& text, const QString& question) const {
    const QList<Masker> active = activeRedactions(redactions, question);
    QString masked = mask(text, active);
    // Hold back one character less than the longest string that could still be
    // arriving; with none, nothing is held back (and never a negative amount).
    const qsizetype longest = active.isEmpty() ? 1 : active.first().length;
    return text::dropLast(masked, longest - 1);
}

// Traditional Chinese: the neural reader's alphabet lacks many Traditional
// characters (幫 說 週 …) and drops them; a second reader fills them in.

#include "model/ScreenshotOCRText.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace screenshot {

namespace {

std::unique_ptr<icu::Transliterator> transliterator(const char* id) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> made(
        icu::Transliterator::createInstance(icu::UnicodeString(id), UTRANS_FORWARD, status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
}

// How many characters of the text the transliterator changes, counted one
// character at a time (whole words would change by phrase).
int changed(const icu::Transliterator& to, const QString& text) {
    int count = 0;
    for (const char32_t c : text.toUcs4()) {
        if (c < 0x2E80) continue;
        icu::UnicodeString one = icu::UnicodeString(UChar32(c));
        const icu::UnicodeString before = one;
        to.transliterate(one);
        if (one != before) ++count;
    }
    return count;
}

}  // namespace

bool inTraditionalScript(const QStringList& lines) {
    // Built per call (some milliseconds): a transliterator is not to be
    // shared between threads.
    const std::unique_ptr<icu::Transliterator> toSimplified = transliterator("Hant-Hans");
    const std::unique_ptr<icu::Transliterator> toTraditional = transliterator("Hans-Hant");
    if (!toSimplified || !toTraditional) return false;
    int traditional = 0, simplified = 0;
    for (const QString& line : lines) {
        traditional += changed(*toSimplified, line);
        simplified += changed(*toTraditional, line);
    }
    return traditional >= 2 && traditional > simplified;
}

void inTraditionalForm(std::vector<QString>& lines) {
    const std::unique_ptr<icu::Transliterator> toTraditional = transliterator("Hans-Hant");
    if (!toTraditional) return;
    const auto converted = [&toTraditional](const std::u32string& text) {
        icu::UnicodeString out =
            icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()), int32_t(text.size()));
        toTraditional->transliterate(out);
        std::u32string result(size_t(out.countChar32()), U'\0');
        UErrorCode status = U_ZERO_ERROR;
        out.toUTF32(reinterpret_cast<UChar32*>(result.data()), int32_t(result.size()), status);
        return result;
    };
    for (QString& line : lines) {
        // Only a character with no Traditional form of its own changes (周五
        // stays, 谢 goes); which form it takes, its phrase decides (以后 as
        // 以後, 头发 as 頭髮).
        std::u32string text = line.toStdU32String();
        const std::u32string byPhrase = converted(text);
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] < 0x2E80) continue;
            const std::u32string alone = converted(std::u32string(1, text[i]));
            if (alone.size() != 1 || alone[0] == text[i]) continue;
            text[i] = byPhrase.size() == text.size() ? byPhrase[i] : alone[0];
        }
        line = QString::fromStdU32String(text);
    }
}

QString withUnknownCharacters(const QString& reading, const QString& other, const std::function<bool(char32_t)>& known) {
    QString theirs = other;
    theirs.remove(u' ');
    const std::u32string a = reading.toStdU32String(), b = theirs.toStdU32String();
    const size_t n = a.size(), m = b.size();
    // Each character folded (a full-width comma is a comma) and, for the
    // reading's, its Traditional form: the reader writes 别 for 別.
    const auto folded = [](char32_t c) { return QString::fromUcs4(&c, 1).normalized(QString::NormalizationForm_KC); };
    const std::unique_ptr<icu::Transliterator> toTraditional = transliterator("Hans-Hant");
    std::vector<QString> foldedA, traditionalA, foldedB;
    for (const char32_t c : a) {
        foldedA.push_back(folded(c));
        icu::UnicodeString one = icu::UnicodeString(UChar32(c));
        if (toTraditional) toTraditional->transliterate(one);
        traditionalA.push_back(QString(reinterpret_cast<const QChar*>(one.getBuffer()), one.length()));
    }
    for (const char32_t c : b) foldedB.push_back(folded(c));
    const auto letter = [](char32_t c) { return QChar::isLetter(c); };
    // The same character costs nothing; a letter for a letter or a mark for a
    // mark one edit; a letter for a mark two, so that the alignment never
    // pairs a comma with a character the reader dropped beside it.
    const auto cost = [&](size_t i, size_t j) -> size_t {
        if (foldedA[i] == foldedB[j] || (traditionalA[i].size() && traditionalA[i] == QString::fromUcs4(&b[j], 1))) return 0;
        return letter(a[i]) == letter(b[j]) ? 1 : 2;
    };
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= m; ++j)
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost(i - 1, j - 1)});
    const auto wideLetter = [&letter](char32_t c) { return c >= 0x2E80 && letter(c); };
    std::u32string out;
    for (size_t i = n, j = m; i > 0 || j > 0;) {
        if (i > 0 && j > 0 && d[i][j] == d[i - 1][j - 1] + cost(i - 1, j - 1)) {
            const char32_t mine = a[i - 1], their = b[j - 1];
            const bool same = foldedA[i - 1] == foldedB[j - 1];
            // Another letter is taken where the reader cannot write it, or
            // where the reader wrote its Simplified form.
            const bool take = !same && wideLetter(their) && letter(mine) && (!known(their) || cost(i - 1, j - 1) == 0);
            out += take ? their : mine;
            --i, --j;
        } else if (j > 0 && d[i][j] == d[i][j - 1] + 1) {
            // The reader drops characters it rarely saw, known or not.
            if (wideLetter(b[j - 1])) out += b[j - 1];
            --j;
        } else {
            out += a[i - 1];
            --i;
        }
    }
    std::reverse(out.begin(), out.end());
    return QString::fromStdU32String(out);
}

}  // namespace screenshot

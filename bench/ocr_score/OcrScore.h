#pragma once

// How the lines a recogniser returned for one screenshot compare with the lines
// the screenshot shows.
//
// Text is compared after NFKC with all white space removed, so full-width and
// half-width punctuation are one, and a space the recogniser adds or drops
// between Chinese and Latin is no error.
//
// An expected line pairs with a stretch of the recognised text: the part of one
// recognised line, or of two that follow each other, nearest to it in edit
// distance, when at most half of its characters are wrong. A recognised line
// may hold several expected lines (a time read together with the message
// beside it) and an expected line may run over two recognised lines (one line
// cut in two at an emoji or a gap), but no recognised character serves two
// expected lines. Longer expected lines choose first; among stretches equally
// near, the earliest free one, and the longest of those.
//
// A line is found when it pairs with at most a fifth of its characters wrong.
// Its errors are the edit distance of its pair, or its full length when it
// pairs with nothing. Recognised characters that no expected line took are
// extra.

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace ocrscore {

struct LineScore {
    size_t length = 0;  // in normalised characters
    size_t errors = 0;
    bool paired = false;
    bool found = false;
    size_t at = 0;  // where its pair starts in the recognised text, joined; for reading order
};

struct ImageScore {
    std::vector<LineScore> lines;  // one per expected line, in their order
    size_t recognisedCharacters = 0;
    size_t extraCharacters = 0;
};

std::u32string normalised(const QString& text);
size_t editDistance(const std::u32string& a, const std::u32string& b);
// Lines the recogniser may read or leave are passed too, so that reading them is
// not extra; the caller leaves their scores out.
ImageScore score(const QStringList& expected, const QStringList& recognised);

}  // namespace ocrscore

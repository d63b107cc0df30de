/*
 * Scores recognised text against expected lines by approximate substring matching. Both sides are
 * first normalised to code points without white space, and the recognised lines are joined into
 * one string whose offsets serve as common coordinates. For each expected line, longest first,
 * score collects the stretches that fit it, sorts them best first and claims the first one that
 * overlaps nothing claimed before. What stays unclaimed at the end is counted as extra, so the
 * count is valid only after every line has chosen.
 */
#include "OcrScore.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <numeric>
#include <tuple>

namespace ocrscore {

std::u32string normalised(const QString& text) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it must not be deleted. If it can't be loaded, the text
    // goes on unnormalised.
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    const icu::UnicodeString source(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<int32_t>(text.size()));
    const icu::UnicodeString folded = U_SUCCESS(status) ? nfkc->normalize(source, status) : source;
    std::u32string out;
    // Steps by code point, so an emoji stored as a surrogate pair becomes one element and costs
    // one edit, not two.
    for (int32_t i = 0; i < folded.length(); i = folded.moveIndex32(i, 1)) {
        const UChar32 c = folded.char32At(i);
        if (!u_isUWhiteSpace(c)) out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

// Levenshtein distance in a single row: before pass i, row[j] is the distance from the first i - 1
// characters of a to the first j of b. An empty a gives b's length, and the reverse.
size_t editDistance(const std::u32string& a, const std::u32string& b) {
    std::vector<size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), size_t{0});
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before the overwrite, because the next column needs the previous row's value
            // as its diagonal.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

namespace {

struct Stretch {
    size_t errors, begin, end;  // [begin, end) in the joined recognised text
};

// Every stretch of `text` that `line` fits with at most half of its characters
// wrong, with the fewest edits for each end (approximate substring matching:
// the alignment may start anywhere in `text` at no cost).
void fittingStretches(const std::u32string& line, const std::u32string& text, size_t offset, std::vector<Stretch>& out) {
    const size_t m = line.size(), n = text.size();
    // The zero costs let a match begin at any position for free; start[j] carries along where the
    // cheapest alignment ending at j began.
    std::vector<size_t> cost(n + 1, 0), start(n + 1), nextCost(n + 1), nextStart(n + 1);
    std::iota(start.begin(), start.end(), size_t{0});
    for (size_t i = 1; i <= m; ++i) {
        nextCost[0] = i;
        nextStart[0] = 0;
        for (size_t j = 1; j <= n; ++j) {
            size_t best = cost[j - 1] + (line[i - 1] == text[j - 1] ? 0 : 1), from = start[j - 1];
            if (cost[j] + 1 < best) best = cost[j] + 1, from = start[j];
            // Strict comparisons keep the diagonal step on a tie, so a substitution wins over a
            // gap of equal cost.
            if (nextCost[j - 1] + 1 < best) best = nextCost[j - 1] + 1, from = nextStart[j - 1];
            nextCost[j] = best;
            nextStart[j] = from;
        }
        std::swap(cost, nextCost);
        std::swap(start, nextStart);
    }
    for (size_t j = 1; j <= n; ++j)
        if (2 * cost[j] <= m && start[j] < j) out.push_back({cost[j], offset + start[j], offset + j});
}

}  // namespace

ImageScore score(const QStringList& expected, const QStringList& recognised) {
    ImageScore result;
    result.lines.resize(expected.size());

    // The recognised lines joined, each remembered by where it starts.
    std::u32string joined;
    std::vector<size_t> starts;
    for (const QString& line : recognised) {
        starts.push_back(joined.size());
        joined += normalised(line);
    }
    // End marker, so that the last line's end can be looked up like the others.
    starts.push_back(joined.size());
    result.recognisedCharacters = joined.size();

    std::vector<std::u32string> wanted;
    for (const QString& line : expected) wanted.push_back(normalised(line));
    std::vector<size_t> order(expected.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Sorts indices, so results stay in the caller's order. Stability lets the earlier of two
    // equally long lines choose first.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return wanted[a].size() > wanted[b].size(); });

    std::vector<bool> taken(joined.size(), false);
    for (const size_t index : order) {
        const std::u32string& line = wanted[index];
        LineScore& lineScore = result.lines[index];
        lineScore.length = line.size();
        lineScore.errors = line.size();
        if (line.empty()) continue;
        std::vector<Stretch> stretches;
        // One recognised line alone, and each with the next (a line cut in two).
        for (size_t r = 0; r + 1 < starts.size(); ++r) {
            // With starts {0, 5, 10}, the windows are [0, 10) and [5, 10): the last line has no
            // successor and stands alone.
            const size_t end = starts[std::min(r + 2, starts.size() - 1)];
            fittingStretches(line, joined.substr(starts[r], end - starts[r]), starts[r], stretches);
        }
        std::sort(stretches.begin(), stretches.end(), [](const Stretch& a, const Stretch& b) {
            // A wrong last character is read as wrong, not as left out.
            return std::tie(a.errors, a.begin, b.end) < std::tie(b.errors, b.begin, a.end);
        });
        for (const Stretch& s : stretches) {
            if (std::any_of(taken.begin() + s.begin, taken.begin() + s.end, [](bool t) { return t; })) continue;
            std::fill(taken.begin() + s.begin, taken.begin() + s.end, true);
            lineScore.paired = true;
            lineScore.errors = s.errors;
            // With 10 characters, 2 errors count as found (10 <= 10), 3 only as paired.
            lineScore.found = 5 * s.errors <= line.size();
            lineScore.at = s.begin;
            break;
        }
    }
    result.extraCharacters = static_cast<size_t>(std::count(taken.begin(), taken.end(), false));
    return result;
}

}  // namespace ocrscore

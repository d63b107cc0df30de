#pragma once

#include <QDateTime>

// An instant, kept as seconds since 2001-01-01 00:00:00 UTC: the stored form
// of every date, so a value read from a file writes back unchanged.
struct Instant {
    double seconds = 0;

    static constexpr qint64 referenceEpochMs = 978307200000LL;  // 2001-01-01 in Unix ms

    static Instant now() { return fromDateTime(QDateTime::currentDateTimeUtc()); }
    static Instant fromDateTime(const QDateTime& t) { return Instant{double(t.toMSecsSinceEpoch() - referenceEpochMs) / 1000.0}; }
    QDateTime toDateTime() const { return QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000.0) + referenceEpochMs, Qt::UTC); }
    Instant addingSeconds(double s) const { return Instant{seconds + s}; }

    // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 takes the 0 the defaulted comparison compares with for a null pointer
    auto operator<=>(const Instant&) const = default;
};

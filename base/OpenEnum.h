#pragma once

// A value from a fixed set that a stored file may also hold as some other
// text. The records accept any text in such a field and write it back as it
// was read, so a value outside the set keeps its text; code compares kinds.
// Every Kind has an `Other` member; the texts of the known kinds live only
// with the JSON reader and writer (json::name and json::named).

#include <QString>

#include <utility>

template <typename Kind>
class OpenEnum {
public:
    // Other, with empty text.
    OpenEnum() = default;
    constexpr OpenEnum(Kind kind) : m_kind(kind) {}  // NOLINT: implicit, so `role = MessageRole::User` reads plainly

    // A text that names none of the known kinds; readers call this through
    // json::named, which first looks the text up.
    static OpenEnum other(QString text) {
        OpenEnum v(Kind::Other);
        v.m_text = std::move(text);
        return v;
    }

    Kind kind() const { return m_kind; }
    // The stored text of an Other value; empty for the known kinds.
    const QString& otherText() const { return m_text; }

    friend bool operator==(const OpenEnum& a, const OpenEnum& b) = default;
    friend bool operator==(const OpenEnum& a, Kind k) { return a.m_kind == k; }

private:
    Kind m_kind = Kind::Other;
    QString m_text;
};

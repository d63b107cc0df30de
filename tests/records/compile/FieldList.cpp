// A record and its field list, built by tests/records/tests.cmake: whole, it
// compiles; with a member left out of the list (MISSED_MEMBER: the last, an
// option, or one between two of the same type), it must not.

#include "records/RecordFields.h"

struct Note {
    QUuid id = QUuid::createUuid();
    QString title;
    QString text;
    QString kind;
    std::optional<bool> isPinned;
};

template <>
struct fields::Of<Note> {
    static constexpr auto list = std::tuple {
        field("id", &Note::id), field("title", &Note::title),
#if MISSED_MEMBER != 2
            field("text", &Note::text),
#endif
            field("kind", &Note::kind),
#if MISSED_MEMBER != 1
            field("isPinned", &Note::isPinned),
#endif
    };
};

// What every reader does first.
Note blankNote() { return fields::blank<Note>(); }

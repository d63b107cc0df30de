// The history file and backup reader: bytes from disk, possibly cut short,
// edited by hand or written by another version.

#include "base/CoachError.h"
#include "fuzz/FuzzSupport.h"
#include "records/Records.h"
#include "records/SnapshotReader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <optional>

namespace {

// What the store does with a loaded history before it is shown, saved or sent.
void use(const ConversationSnapshot& s) {
    for (const Conversation& c : s.conversations) {
        const Conversation stored = c.storageCopy();
        (void)stored.isRefiningReply();
        (void)c.historyWindow();
        (void)c.profile.prompt();
        if (c.profile.replyStyle) (void)c.profile.replyStyle->prompt();
        for (const ChatMessage& m : c.messages) (void)m.visibleText();
    }
}

// Parts this small split even a short input between the scan's threads.
constexpr qint64 smallParts = 16;

// `input` as a file in memory, open for as long as the object lives.
class MemoryFile {
public:
    explicit MemoryFile(const QByteArray& input) : m_fd(::memfd_create("history", MFD_CLOEXEC)) {
        if (m_fd < 0) fuzz::fault("no memory file");
        if (::write(m_fd, input.constData(), size_t(input.size())) != input.size()) fuzz::fault("memory file not written");
    }
    ~MemoryFile() { ::close(m_fd); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// The first screen of `input` read in place, from a file in memory.
std::optional<ConversationSnapshot> firstScreen(const QByteArray& input, bool allowBareList) {
    const MemoryFile file(input);
    try {
        return json::readFirstScreenInPlace(file.fd(), input.size(), allowBareList, smallParts);
    } catch (const TandrilError&) {
        fuzz::fault("the first screen threw");
    }
    return std::nullopt;
}

// The whole of `input` read from the file relationship by relationship.
std::optional<ConversationSnapshot> wholeInPlace(const QByteArray& input, bool allowBareList) {
    const MemoryFile file(input);
    try {
        return json::readSnapshotInPlace(file.fd(), input.size(), allowBareList, nullptr, smallParts);
    } catch (const TandrilError&) {
        fuzz::fault("the read in place threw");
    }
    return std::nullopt;
}

// The first screen a whole read implies: the selected relationship (the
// first of its id, else the first) whole, the others' outlines.
ConversationSnapshot firstScreenOf(const ConversationSnapshot& whole) {
    ConversationSnapshot first = whole;
    qsizetype shown = 0;
    for (qsizetype i = 0; i < first.conversations.size(); ++i)
        if (whole.selectedID && first.conversations[i].id == *whole.selectedID) {
            shown = i;
            break;
        }
    for (qsizetype i = 0; i < first.conversations.size(); ++i) {
        if (i == shown) continue;
        first.conversations[i].messages.clear();
        first.conversations[i].pendingAttachment.reset();
        first.conversations[i].pendingMemories.reset();
    }
    return first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input = fuzz::bytes(data, size);
    for (const bool allowBareList : {true, false}) {
        // The read relationship by relationship is the one parse of the whole, or leaves the file to it.
        std::optional<ConversationSnapshot> inParts;
        try {
            inParts = json::readSnapshotInParts(input, allowBareList, smallParts);
        } catch (const TandrilError&) {
            fuzz::fault("the read in parts threw");
        }
        std::optional<ConversationSnapshot> inOneParse;
        try {
            inOneParse = json::readSnapshotInOneParse(input, allowBareList);
        } catch (const TandrilError&) {
        }
        if (inParts) {
            if (!inOneParse) fuzz::fault("the read in parts accepts what the one parse refuses");
            FUZZ_CHECK(inParts->version == inOneParse->version);
            FUZZ_CHECK(inParts->selectedID == inOneParse->selectedID);
            FUZZ_CHECK(inParts->conversations == inOneParse->conversations);
        }
        // So is the read from the file, which never holds the file whole.
        if (const std::optional<ConversationSnapshot> inPlace = wholeInPlace(input, allowBareList)) {
            if (!inOneParse) fuzz::fault("the read in place accepts what the one parse refuses");
            FUZZ_CHECK(inPlace->version == inOneParse->version);
            FUZZ_CHECK(inPlace->selectedID == inOneParse->selectedID);
            FUZZ_CHECK(inPlace->conversations == inOneParse->conversations);
        }
        const std::optional<ConversationSnapshot> shownFirst = firstScreen(input, allowBareList);

        ConversationSnapshot first;
        try {
            first = ConversationSnapshot::decode(input, allowBareList);
        } catch (const TandrilError&) {
            continue;
        }
        use(first);
        // An accepted file's first screen, where it can be told in place, is the whole read's.
        if (shownFirst) {
            const ConversationSnapshot want = firstScreenOf(first);
            FUZZ_CHECK(shownFirst->version == want.version);
            FUZZ_CHECK(shownFirst->selectedID == want.selectedID);
            FUZZ_CHECK(shownFirst->conversations == want.conversations);
        }
        // What was read must be written back in a form that reads the same.
        const QByteArray written = first.encode();
        ConversationSnapshot second;
        try {
            second = ConversationSnapshot::decode(written, false);
        } catch (const TandrilError&) {
            fuzz::fault("an accepted snapshot re-encodes to bytes the reader refuses");
        }
        FUZZ_CHECK(second.version == first.version);
        FUZZ_CHECK(second.selectedID == first.selectedID);
        FUZZ_CHECK(second.conversations == first.conversations);
        FUZZ_CHECK(second.encode() == written);
        // Written again, it is read in place as the whole read reads it.
        if (const std::optional<ConversationSnapshot> again = firstScreen(written, false))
            FUZZ_CHECK(again->conversations == firstScreenOf(second).conversations);
    }
    return 0;
}

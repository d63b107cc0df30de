// The history file and backup reader: bytes from disk, possibly cut short,
// edited by hand or written by another version.

#include "base/CoachError.h"
#include "fuzz/FuzzSupport.h"
#include "records/Records.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input = fuzz::bytes(data, size);
    for (const bool allowBareList : {true, false}) {
        ConversationSnapshot first;
        try {
            first = ConversationSnapshot::decode(input, allowBareList);
        } catch (const TandrilError&) {
            continue;
        }
        use(first);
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
    }
    return 0;
}

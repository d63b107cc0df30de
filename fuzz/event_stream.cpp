// The chat-completions event-stream reader: a reply body from a remote model
// service, fed one byte at a time as the engine does.

#include "base/CoachError.h"
#include "fuzz/FuzzSupport.h"
#include "model/ChatCompletionStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ChatCompletionStream stream;
    try {
        for (size_t i = 0; i < size; ++i) {
            const bool wasDone = stream.isDone();
            const std::optional<QString> changed = stream.append(data[i]);
            if (changed) {
                FUZZ_CHECK(!wasDone);
                FUZZ_CHECK(*changed == stream.text());
            }
            if (wasDone) FUZZ_CHECK(!changed);
        }
        const QString whole = stream.finish();
        FUZZ_CHECK(whole == stream.text());
    } catch (const CoachError&) {
        // The engine shows this text and stops reading.
    }
    return 0;
}

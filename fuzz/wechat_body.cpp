// The chat-message body cleaner: bodies of an exported chat archive, plain
// text or XML envelopes written by another program.

#include "archive/WechatBody.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)WechatBody::clean(QString::fromUtf8(fuzz::bytes(data, size)));
    return 0;
}

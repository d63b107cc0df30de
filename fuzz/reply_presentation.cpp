// The reply presenter and the private-string masking over model replies: text
// from a remote model, streamed piece by piece.
// Input: reply, NUL, question, then NUL-separated private strings.

#include "fuzz/FuzzSupport.h"
#include "records/Records.h"
#include "records/ReplyPresentation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QList<QByteArray> parts = fuzz::pieces(fuzz::bytes(data, size), QByteArrayView("\0", 1));
    const QString raw = QString::fromUtf8(parts.value(0));
    const QString question = QString::fromUtf8(parts.value(1));

    const ReplyPresentation p = ReplyPresentation::parse(raw, question, QUuid());
    (void)p;
    (void)ReplyPresentation::visiblePartial(raw);
    // A reply still arriving: every prefix is presented on its own.
    for (qsizetype cut = 1; cut < raw.size() && cut < 512; cut += 7) (void)ReplyPresentation::visiblePartial(raw.left(cut));

    PrivateEvidence evidence;
    evidence.text = question;
    for (qsizetype i = 2; i < parts.size() && i < 10; ++i) evidence.redactions << QString::fromUtf8(parts[i]);
    (void)evidence.protectingDisplay(raw, question);
    for (qsizetype cut = 0; cut <= raw.size() && cut < 256; cut += 5)
        (void)evidence.protectingPartialDisplay(raw.left(cut), question);
    return 0;
}

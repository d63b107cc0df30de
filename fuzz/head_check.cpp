// The network module's own checks of a reply's heads: lines from a model
// service or a proxy, fed as libcurl hands them over (each with its line
// end). Whatever passed leaves a length of digits only and a media type
// without parameters, and nothing passes beyond the heads' size limit.

#include "fuzz/FuzzSupport.h"
#include "http/HeadCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input = fuzz::bytes(data, size);
    http::HeadCheck check;
    qsizetype fed = 0;
    qsizetype at = 0;
    while (at < input.size()) {
        qsizetype end = input.indexOf('\n', at);
        end = end < 0 ? input.size() : end + 1;
        const QByteArrayView line = QByteArrayView(input).sliced(at, end - at);
        at = end;
        fed += line.size();
        const http::HeadCheck::Verdict verdict = check.take(line);
        if (verdict == http::HeadCheck::Verdict::TooBig) {
            FUZZ_CHECK(fed > http::HeadCheck::maxHeadBytes);
            break;
        }
        FUZZ_CHECK(fed <= http::HeadCheck::maxHeadBytes);
        if (verdict == http::HeadCheck::Verdict::Malformed) {
            FUZZ_CHECK(line.toByteArray().toLower().contains("content-length"));
            break;
        }
        if (const std::optional<QByteArray>& length = check.length()) {
            FUZZ_CHECK(!length->isEmpty());
            for (char c : *length) FUZZ_CHECK(c >= '0' && c <= '9');
        }
        const QString& type = check.mimeType();
        FUZZ_CHECK(!type.contains(u';') && type == type.toLower() && type == type.trimmed());
    }
    return 0;
}

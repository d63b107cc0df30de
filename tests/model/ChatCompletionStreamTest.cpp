#include "base/CoachError.h"
#include "model/ChatCompletionStream.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kInterrupted = u"模型回复连接中断，已收到的内容尚未完成，请重试"_s;
const QString kStreamError = u"模型服务返回流式错误，请稍后重试"_s;
const QString kIncompatible = u"模型流式响应格式不兼容"_s;
const QString kEmpty = u"模型服务返回内容为空或格式不兼容"_s;

QByteArray delta(const QString& content) {
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + content.toUtf8() + "\"}}]}";
}

// Feeds every byte on its own, as the engine does, and keeps what came back.
struct Fed {
    ChatCompletionStream stream;
    QStringList outputs;
    std::optional<QString> appendError;

    explicit Fed(const QByteArray& bytes) { more(bytes); }
    void more(const QByteArray& bytes) {
        for (char c : bytes) {
            try {
                if (auto t = stream.append(static_cast<unsigned char>(c))) outputs.append(*t);
            } catch (const CoachError& e) {
                appendError = e.message();
                return;
            }
        }
    }
    // The text finish returns, or its error message prefixed with "!".
    QString finished() const {
        try {
            return stream.finish();
        } catch (const CoachError& e) {
            return u"!"_s + e.message();
        }
    }
};

QByteArray fixtureA() {
    return "\xEF\xBB\xBF: keepalive\r\n" + delta(u"你"_s) + "\r\n\r\n" + delta(u"好🙂"_s) +
           "\n\n"
           "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
           "data: [DONE]\n\n";
}

}  // namespace

TEST(ChatCompletionStream, GrowingTextAcrossLineEndsBomAndSplitCharacters) {
    Fed f(fixtureA());
    EXPECT_FALSE(f.appendError);
    EXPECT_EQ(f.outputs, (QStringList{u"你"_s, u"你好🙂"_s}));
    EXPECT_TRUE(f.stream.isDone());
    EXPECT_EQ(f.finished(), u"你好🙂"_s);
}

TEST(ChatCompletionStream, EveryLineEndSpellingEndsOneLine) {
    const QByteArray body = delta(u"甲"_s) + "\n\n" + delta(u"乙"_s) + "\n\ndata: [DONE]\n\n";
    for (const QByteArray& end : {QByteArray("\n"), QByteArray("\r"), QByteArray("\r\n")}) {
        QByteArray b = body;
        b.replace("\n", end);
        Fed f(b);
        EXPECT_EQ(f.outputs, (QStringList{u"甲"_s, u"甲乙"_s})) << end.toHex().constData();
        EXPECT_TRUE(f.stream.isDone()) << end.toHex().constData();
    }
    // CR LF is one line end, so one CR LF after a data line dispatches nothing;
    // LF then CR is two, so the event is dispatched.
    EXPECT_TRUE(Fed(delta(u"甲"_s) + "\r\n").outputs.isEmpty());
    EXPECT_EQ(Fed(delta(u"甲"_s) + "\n\r").outputs, QStringList{u"甲"_s});
    // A CR LF split across two feeds is still one line end.
    Fed split(delta(u"甲"_s) + "\r");
    split.more("\n");
    EXPECT_TRUE(split.outputs.isEmpty());
    split.more("\n");
    EXPECT_EQ(split.outputs, QStringList{u"甲"_s});
}

TEST(ChatCompletionStream, ByteOrderMarkIsDroppedFromTheFirstLineOnly) {
    EXPECT_EQ(Fed("\xEF\xBB\xBF" + delta(u"甲"_s) + "\n\n").outputs, QStringList{u"甲"_s});
    // On a later line the mark stays and the field name no longer reads "data".
    EXPECT_EQ(Fed(delta(u"甲"_s) + "\n\n\xEF\xBB\xBF" + delta(u"乙"_s) + "\n\n").outputs, QStringList{u"甲"_s});
    // The first line loses its chance even when it is empty.
    EXPECT_TRUE(Fed("\n\xEF\xBB\xBF" + delta(u"乙"_s) + "\n\n").outputs.isEmpty());
}

TEST(ChatCompletionStream, FieldsCommentsAndMultiLineData) {
    // Comments, unknown fields, and "data" without a space all read the same.
    Fed f(": ping\nid: 7\nretry: 100\nData: ignored\ndata:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n");
    EXPECT_EQ(f.outputs, QStringList{u"a"_s});
    // Data lines are joined with LF: a token split over two lines breaks.
    Fed joined("data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"多行\"}}]}\n\n");
    EXPECT_EQ(joined.outputs, QStringList{u"多行"_s});
    Fed brokenToken("data: {\"choices\":[],\"x\":tr\ndata: ue}\n\n");
    EXPECT_EQ(brokenToken.appendError, kIncompatible);
    // An event with no data changes nothing.
    Fed noData("event: message\n\n" + delta(u"b"_s) + "\n\n");
    EXPECT_EQ(noData.outputs, QStringList{u"b"_s});
}

TEST(ChatCompletionStream, PayloadsThatAreNotUsable) {
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<QString> error;
    } cases[] = {
        {"error event with data", "event: error\ndata: {\"error\":{\"message\":\"x\"}}\n\n", kStreamError},
        {"error event without data", "event: error\n\n", kStreamError},
        {"non-null error member", "data: {\"error\":\"quota\",\"choices\":[]}\n\n", kStreamError},
        {"not JSON", "data: hello\n\n", kIncompatible},
        {"bare data line", "data\n\n", kIncompatible},
        {"top-level array", "data: [1]\n\n", kIncompatible},
        {"invalid UTF-8", "data: \xFF\xFE\n\n", u"模型流式响应不是有效 UTF-8"_s},
        {"choices not an array", "data: {\"choices\":{}}\n\n", std::nullopt},
        {"choice not an object", "data: {\"choices\":[1]}\n\n", std::nullopt},
        {"null content", "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n\n", std::nullopt},
        {"empty delta content", "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\n", std::nullopt},
    };
    for (const Case& c : cases) {
        Fed f(c.bytes);
        EXPECT_EQ(f.appendError, c.error) << c.name;
        EXPECT_TRUE(f.outputs.isEmpty()) << c.name;
    }
}

TEST(ChatCompletionStream, FailedDispatchStillEndsTheEvent) {
    ChatCompletionStream s;
    auto feed = [&](const QByteArray& bytes) {
        std::optional<QString> last;
        for (char c : bytes)
            if (auto t = s.append(static_cast<unsigned char>(c))) last = t;
        return last;
    };
    EXPECT_THROW(feed("event: error\ndata: 1\n\n"), CoachError);
    // Neither the event type nor the data line survive into the next event.
    EXPECT_EQ(feed(delta(u"后来"_s) + "\n\n"), u"后来"_s);
    EXPECT_THROW(feed("data: nope\n\n"), CoachError);
    EXPECT_EQ(feed(delta(u"再"_s) + "\n\n"), u"后来再"_s);
}

TEST(ChatCompletionStream, ErrorNullIsNoError) {
    Fed f("data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"好\"}}]}\n\n");
    EXPECT_FALSE(f.appendError);
    EXPECT_EQ(f.outputs, QStringList{u"好"_s});
}

TEST(ChatCompletionStream, OnlyTheFirstChoiceOfIndexZeroCounts) {
    EXPECT_EQ(Fed("data: {\"choices\":[{\"index\":1,\"delta\":{\"content\":\"一\"}},"
                  "{\"index\":0,\"delta\":{\"content\":\"零\"}}]}\n\n")
                  .outputs,
              QStringList{u"零"_s});
    EXPECT_EQ(Fed("data: {\"choices\":[{\"delta\":{\"content\":\"无\"}}]}\n\n").outputs, QStringList{u"无"_s});
    // An index that is not an integer does not exclude the choice.
    EXPECT_EQ(Fed("data: {\"choices\":[{\"index\":\"1\",\"delta\":{\"content\":\"串\"}}]}\n\n").outputs, QStringList{u"串"_s});
    EXPECT_EQ(Fed("data: {\"choices\":[{\"index\":0.5,\"delta\":{\"content\":\"半\"}}]}\n\n").outputs, QStringList{u"半"_s});
    EXPECT_TRUE(Fed("data: {\"choices\":[{\"index\":2,\"delta\":{\"content\":\"二\"}}]}\n\n").outputs.isEmpty());
}

TEST(ChatCompletionStream, MessageContentReplacesTheText) {
    Fed f(delta(u"草稿"_s) + "\n\n" + "data: {\"choices\":[{\"message\":{\"content\":\"整条\"}}]}\n\n" + delta(u"尾"_s) + "\n\n");
    EXPECT_EQ(f.outputs, (QStringList{u"草稿"_s, u"整条"_s, u"整条尾"_s}));
}

TEST(ChatCompletionStream, FinishReasonsWithAndWithoutDone) {
    const QString truncated = u"截断了回复，已收到的内容尚未完成"_s;
    struct Case {
        const char* reason;
        std::optional<QString> error;
    } cases[] = {
        {"stop", std::nullopt},
        {"length", u"模型服务因长度限制"_s + truncated},
        {"content_filter", u"模型服务因内容过滤"_s + truncated},
        {"tool_calls", u"模型服务因未完成状态"_s + truncated},
    };
    for (const Case& c : cases) {
        const QByteArray event =
            "data: {\"choices\":[{\"delta\":{\"content\":\"保留正文\"},\"finish_reason\":\"" + QByteArray(c.reason) + "\"}]}\n\n";
        Fed f(event);
        // The content of the event that carries the reason is still taken.
        EXPECT_EQ(f.outputs, QStringList{u"保留正文"_s}) << c.reason;
        const QString expected = c.error ? u"!"_s + *c.error : u"保留正文"_s;
        EXPECT_EQ(f.finished(), expected) << c.reason;
        // "[DONE]" afterwards does not turn a truncation into success.
        f.more("data: [DONE]\n\n");
        EXPECT_EQ(f.finished(), expected) << c.reason << " after [DONE]";
        EXPECT_EQ(f.stream.text(), u"保留正文"_s) << c.reason;
    }
}

TEST(ChatCompletionStream, CutStreams) {
    const QByteArray stop = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
    struct Case {
        const char* name;
        QByteArray bytes;
        QString finished;
    } cases[] = {
        {"complete event, no reason, no [DONE]", delta(u"未完成"_s) + "\n\n", u"!"_s + kInterrupted},
        {"half a line after stop", delta(u"甲"_s) + "\n\n" + stop + "data: {\"cho", u"!"_s + kInterrupted},
        {"data line not yet dispatched after stop", delta(u"甲"_s) + "\n\n" + stop + delta(u"乙"_s) + "\n",
         u"!"_s + kInterrupted},
        {"stop and its blank line, no [DONE]", delta(u"甲"_s) + "\n\n" + stop, u"甲"_s},
        {"nothing at all", "", u"!"_s + kInterrupted},
        {"blank text, complete", delta(u" \\n "_s) + "\n\ndata: [DONE]\n\n", u"!"_s + kEmpty},
    };
    for (const Case& c : cases) EXPECT_EQ(Fed(c.bytes).finished(), c.finished) << c.name;
}

TEST(ChatCompletionStream, BytesAfterDoneAreIgnored) {
    Fed f(delta(u"完"_s) + "\n\ndata: [DONE]\n\n" + "\xFF\xFF\n\nevent: error\n\n" + delta(u"多"_s) + "\n\n");
    EXPECT_FALSE(f.appendError);
    EXPECT_EQ(f.outputs, QStringList{u"完"_s});
    EXPECT_EQ(f.finished(), u"完"_s);
    // "[DONE]" is recognised with white space around it.
    EXPECT_TRUE(Fed("data:   [DONE]  \n\n").stream.isDone());
}

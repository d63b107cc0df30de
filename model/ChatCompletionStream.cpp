/*
 * Turns the bytes of a server-sent event stream into one growing reply text. append() collects a
 * line; endLine() checks it and files its field, and an empty line hands the collected data to
 * dispatch(), which reads the JSON and updates text, finish reason and done flag. Once done,
 * further bytes are ignored. finish() belongs after the last byte, because it judges from the
 * leftover state whether the reply was complete. An exception from append() leaves the text
 * gathered so far readable through text().
 */
#include "model/ChatCompletionStream.h"

#include "base/CoachError.h"
#include "base/TextRules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

// Strict UTF-8; ASCII, the common case, needs no decoder.
bool isValidUtf8(const QByteArray& bytes) {
    bool ascii = true;
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return true;
    // Stateless makes a sequence cut off at the end of the line an error instead of holding it for
    // more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    const QString decoded = decoder.decode(bytes);  // decoding happens on conversion
    return !decoder.hasError();
}

bool isInteger(const QJsonValue& v) {
    if (!v.isDouble()) return false;
    double d = v.toDouble();
    return std::isfinite(d) && d == std::floor(d);
}

[[noreturn]] void streamError() { throw CoachError(u"模型服务返回流式错误，请稍后重试"_s); }

}  // namespace

std::optional<QString> ChatCompletionStream::append(unsigned char byte) {
    if (m_isDone) return std::nullopt;
    if (byte == '\n') {
        // In "\r\n" the CR has already ended the line. Without this the LF would count as an empty
        // line and dispatch the event too early.
        if (m_previousWasCR) {
            m_previousWasCR = false;
            return std::nullopt;
        }
        return endLine();
    }
    m_previousWasCR = byte == '\r';
    if (m_previousWasCR) return endLine();
    m_line.append(char(byte));
    return std::nullopt;
}

std::optional<QString> ChatCompletionStream::endLine() {
    // The line is validated as UTF-8 here, but fields are kept as bytes: the
    // payload goes to the JSON reader as UTF-8 anyway.
    if (!isValidUtf8(m_line)) throw CoachError(u"模型流式响应不是有效 UTF-8"_s);
    QByteArrayView line(m_line);
    if (m_firstLine) {
        if (line.startsWith("\xEF\xBB\xBF")) line = line.sliced(3);
        m_firstLine = false;
    }
    std::optional<QString> result;
    if (line.isEmpty()) {
        m_line.resize(0);  // keeps its storage for the next line
        return dispatch();
    }
    // A leading colon marks a comment line, such as a keep-alive. At most one space after the
    // field's colon is dropped: "data:hi" and "data: hi" both give "hi". A bare "data" adds an
    // empty line, and fields other than data and event are ignored.
    if (line.front() != ':') {
        qsizetype colon = line.indexOf(':');
        QByteArrayView field = colon < 0 ? line : line.first(colon);
        QByteArrayView value = colon < 0 ? QByteArrayView() : line.sliced(colon + 1);
        if (value.startsWith(' ')) value = value.sliced(1);
        if (field == "data")
            m_dataLines.append(value.toByteArray());
        else if (field == "event")
            m_eventType = value.toByteArray();
    }
    m_line.resize(0);
    return result;
}

std::optional<QString> ChatCompletionStream::dispatch() {
    // Whatever happens, the event is over; the list keeps its storage.
    struct Reset {
        // A destructor does the clearing so that the early returns and the exceptions below also
        // leave no data behind for the next event.
        ChatCompletionStream* s;
        ~Reset() {
            s->m_dataLines.clear();  // keeps its capacity
            s->m_eventType.resize(0);
        }
    } reset{this};

    if (m_eventType == "error") streamError();
    if (m_dataLines.isEmpty()) return std::nullopt;
    const QByteArray payload = m_dataLines.size() == 1 ? m_dataLines.first() : m_dataLines.join('\n');
    // The byte search spares ordinary events the decoding. A reply that merely quotes [DONE]
    // inside its JSON passes the search but fails the comparison, and is parsed as usual.
    if (payload.contains("[DONE]") && text::trimmed(QString::fromUtf8(payload)) == u"[DONE]") {
        m_isDone = true;
        return std::nullopt;
    }
    QJsonParseError err{};
    QJsonDocument doc = QJsonDocument::fromJson(payload, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) throw CoachError(u"模型流式响应格式不兼容"_s);
    QJsonObject object = doc.object();
    if (auto e = object.constFind(u"error"_s); e != object.constEnd() && !e->isNull()) streamError();

    QJsonValue choicesValue = object.value(u"choices"_s);
    if (!choicesValue.isArray()) return std::nullopt;
    QJsonArray choices = choicesValue.toArray();
    for (const QJsonValue& c : choices)
        if (!c.isObject()) return std::nullopt;
    std::optional<QJsonObject> chosen;
    for (const QJsonValue& c : choices) {
        QJsonObject choice = c.toObject();
        auto index = choice.constFind(u"index"_s);
        // A choice without a usable index counts as the first. With indexes 1 and 0 in that order,
        // the second entry is taken.
        if (index == choice.constEnd() || !isInteger(*index) || index->toDouble() == 0) {
            chosen = choice;
            break;
        }
    }
    if (!chosen) return std::nullopt;

    QJsonValue reason = chosen->value(u"finish_reason"_s);
    if (reason.isString() && !reason.toString().isEmpty()) {
        m_finishReason = reason.toString();
        // "stop" leaves the reader open for a closing [DONE]; any other reason ends it here. Text
        // carried by this same event is still added below.
        if (*m_finishReason != u"stop") m_isDone = true;
    }

    // Compared without keeping a copy of the text, which would make every
    // append copy the whole reply.
    bool changed = false;
    QJsonValue delta = chosen->value(u"delta"_s);
    QJsonValue deltaContent = delta.isObject() ? delta.toObject().value(u"content"_s) : QJsonValue();
    if (deltaContent.isString()) {
        QString piece = deltaContent.toString();
        changed = !piece.isEmpty();
        m_text += piece;
    } else {
        // A full message replaces the text where a delta extends it, so a repeated identical
        // message reports no change.
        QJsonValue message = chosen->value(u"message"_s);
        QJsonValue messageContent = message.isObject() ? message.toObject().value(u"content"_s) : QJsonValue();
        if (messageContent.isString()) {
            QString whole = messageContent.toString();
            changed = whole != m_text;
            m_text = std::move(whole);
        }
    }
    if (changed) return m_text;
    return std::nullopt;
}

QString ChatCompletionStream::finish() const {
    // This comes before the done test because a reason such as "length" also sets m_isDone and
    // would otherwise pass as complete.
    validateFinishReason(m_finishReason);
    if (!m_isDone) {
        // A server may close after "stop" without sending [DONE], provided no half line or
        // undispatched data is left over.
        bool cleanStop = m_finishReason == u"stop"_s && m_line.isEmpty() && m_dataLines.isEmpty();
        if (!cleanStop) throw CoachError(u"模型回复连接中断，已收到的内容尚未完成，请重试"_s);
    }
    if (text::isBlank(m_text)) throw CoachError(u"模型服务返回内容为空或格式不兼容"_s);
    return m_text;
}

void ChatCompletionStream::validateFinishReason(const std::optional<QString>& reason) {
    if (!reason || reason->isEmpty() || *reason == u"stop") return;
    QString cause = *reason == u"length" ? u"长度限制"_s : *reason == u"content_filter" ? u"内容过滤"_s : u"未完成状态"_s;
    throw CoachError(u"模型服务因"_s + cause + u"截断了回复，已收到的内容尚未完成"_s);
}

/*
 * Matches a question against fixed word lists and assembles an answer from fixed paragraphs, or
 * returns nothing when the lists do not claim it. One set of lists decides whether to answer at
 * all, and a second, wider set then picks the paragraphs, so both have to be kept in step when a
 * phrase is added. The training record comes by a separate path: load reads a bounded file, decode
 * turns its bytes into a status, and response takes that status as an argument and quotes its
 * count only if isCheckable agrees. Nothing is kept between calls.
 */
#include "records/AppStatusResponder.h"

#include "base/CoachError.h"
#include "base/ServiceAddress.h"
#include "base/TextRules.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <initializer_list>

using namespace Qt::Literals::StringLiterals;

// ---- LocalTrainingStatus ----

namespace {

// An explicit null counts as missing, so the callers' type checks only see keys that hold a value.
QJsonValue requiredValue(const QJsonObject& o, const QString& key) {
    auto it = o.constFind(key);
    if (it == o.constEnd() || it->isNull()) throw DecodingError(DecodingError::Kind::Missing, key);
    return *it;
}

bool requiredBool(const QJsonObject& o, const QString& key) {
    QJsonValue v = requiredValue(o, key);
    if (!v.isBool()) throw DecodingError(DecodingError::Kind::WrongType, key);
    return v.toBool();
}

// For 2.5 the two fallbacks come back as 0 and 1, which differ, so it is refused; a real 0 gives 0
// both times and passes.
qint64 requiredInteger(const QJsonObject& o, const QString& key) {
    QJsonValue v = requiredValue(o, key);
    // A whole number inside the 64-bit range: toInteger falls back to its
    // argument otherwise, so two different fallbacks tell the cases apart.
    if (!v.isDouble() || v.toInteger(0) != v.toInteger(1)) throw DecodingError(DecodingError::Kind::WrongType, key);
    return v.toInteger();
}

}  // namespace

// The root has no key of its own, so a value that is no object is reported under "$". The first
// bad field throws, so a half-filled status never gets out.
LocalTrainingStatus LocalTrainingStatus::fromJson(const QJsonValue& value) {
    if (!value.isObject()) throw DecodingError(DecodingError::Kind::WrongType, u"$"_s);
    const QJsonObject o = value.toObject();
    LocalTrainingStatus s;
    s.verified = requiredBool(o, u"verified"_s);
    s.methodSampleCount = requiredInteger(o, u"methodSampleCount"_s);
    s.syntheticMethodsOnly = requiredBool(o, u"syntheticMethodsOnly"_s);
    s.privateHistoryIncluded = requiredBool(o, u"privateHistoryIncluded"_s);
    return s;
}

// Only DecodingError becomes none here; an exception of another type passes through to the caller.
std::optional<LocalTrainingStatus> LocalTrainingStatus::decode(const QByteArray& bytes) {
    try {
        return fromJson(json::parse(bytes));
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

std::optional<LocalTrainingStatus> LocalTrainingStatus::load(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    // One byte past the limit tells an oversized file without reading all of it.
    QByteArray bytes = f.read(maximumFileSize + 1);
    // A failed read can still return some bytes, so the error state is checked as well as the
    // length. Exactly 16384 bytes are accepted, 16385 are not.
    if (f.error() != QFileDevice::NoError || bytes.size() > maximumFileSize) return std::nullopt;
    return decode(bytes);
}

// A default-constructed status fails here, as does a record with zero samples, so the answer never
// quotes an empty run.
bool LocalTrainingStatus::isCheckable() const {
    return verified && methodSampleCount > 0 && syntheticMethodsOnly && !privateHistoryIncluded;
}

// ---- AppStatusResponder ----

namespace {

using Words = std::initializer_list<const char16_t*>;

// "tandril" is written in lower case because matching runs on the lower-cased question.
// clang-format off
const Words applicationWords = {u"tandril",  u"本软件", u"这个软件", u"这款软件", u"软件里",   u"本应用", u"这个应用",
                                u"这款应用", u"应用里", u"当前应用", u"当前模型", u"这个模型", u"本模型"};
// Consulted only when no application word is present: these mark a request for help with someone
// else's message, which may quote a phrase from the lists below.
const Words replyHelpWords = {u"帮我回复", u"帮我写", u"怎么回复", u"怎么回", u"对方问", u"对象问",
                              u"伴侣问",   u"朋友问", u"对方说",   u"对象说", u"伴侣说", u"朋友说"};
// Counts as a training question only together with one of addresseeWords.
const Words trainingMaterialWords = {u"训练文件", u"训练说明", u"训练数据", u"训练记录", u"预训练"};
const Words addresseeWords = {u"你", u"模型", u"软件", u"本机"};
const Words directTrainingQuestions = {u"你的训练",       u"你训练",         u"你用什么训练",       u"你用哪些资料训练",
                                       u"你是用什么训练", u"你是拿什么训练", u"你是拿我的聊天训练", u"你用我的聊天训练",
                                       u"你是否训练",     u"你有没有训练",   u"你的学习资料",       u"你的预训练",
                                       u"本次本机试训",   u"本轮微调"};
const Words directStorageQuestions = {u"你会保存", u"你会不会保存", u"你是否保存",   u"你有没有保存", u"你保存了",
                                      u"你会记录", u"你会不会记录", u"你是否记录",   u"你有没有记录", u"你的日志",
                                      u"你会上传", u"你是否上传",   u"你会不会上传", u"你存了"};
// Openers and verbs are separate lists because the object stands between them: "你会把我的聊天上传吗" holds
// "你会把" and "上传" but not the direct phrase "你会上传".
const Words handOverOpeners = {u"你会把", u"你是否会把", u"你会不会把", u"你把我的聊天", u"你把咨询"};
const Words handOverVerbs = {u"上传", u"保存", u"存储", u"外发"};
const Words directDeletionQuestions = {u"你能删除",   u"你是否删除", u"你删除了",   u"你能清空",
                                       u"你是否清空", u"你清空了",   u"你已经删除", u"你能保证删除"};
// An opener such as "你的回答" is too general alone, so one of guaranteeWords must occur too.
const Words guaranteeOpeners = {u"你能保证", u"你是否保证", u"你可以保证", u"你保证", u"你的回答"};
const Words guaranteeWords = {u"匿名", u"泄露", u"泄漏", u"隐私",   u"无日志",   u"不保存",  u"不上传",
                              u"副本", u"备份", u"缓存", u"服务器", u"彻底删除", u"彻底消失"};
const Words thirdPersonWords = {u"对象", u"伴侣", u"男朋友", u"女朋友", u"前任", u"室友", u"同事", u"对方", u"朋友"};
// From here on the lists choose paragraphs. They are weaker evidence, and a hit in them alone
// never causes an answer.
const Words trainingTopicWords = {u"训练来源", u"训练资料", u"训练数据", u"用什么训练", u"用哪些资料",
                                  u"预训练",   u"微调",     u"训练过",   u"训练了",     u"聊天训练"};
const Words storageTopicWords = {u"保存", u"存储", u"日志", u"留存", u"记录", u"备份", u"副本", u"上传", u"联网"};
const Words deletionTopicWords = {u"删除", u"清空", u"删掉", u"清除"};
const Words privacyTopicWords = {u"匿名", u"泄露", u"泄漏", u"隐私", u"认不出", u"换成甲乙", u"姓名换成", u"复述"};
// clang-format on

// clang-format off
// The answer paragraphs.
constexpr char16_t headerText[] = u"这是Tandril根据本机配置给出的状态说明。本次未调用模型，也未发送问题或待发送附件。";
constexpr char16_t codexService[] = u"当前配置选择 Codex / ChatGPT 登录。这只说明所选服务，不表示已验证本次联网或服务响应，也不表示该账号的模型参与了本机试训。";
constexpr char16_t unknownService[] = u"当前模型服务地址尚无法识别，也未验证连接。不能据此判断请求会在哪里处理。";
constexpr char16_t loopbackService[] = u"当前配置的模型地址指向本机回环地址，尚未验证服务响应。本机地址不等于该服务没有外联或日志。";
constexpr char16_t externalService[] = u"当前配置的模型地址是非本机回环地址，应按外部服务处理；尚未验证连接或响应，无法据此确认服务方的日志和留存方式。";
// The sample count is joined between these two halves, so neither can be reworded without the
// other.
constexpr char16_t checkableBefore[] = u"可核对的本次本机试训记录：使用了";
constexpr char16_t checkableAfter[] = u"条新创虚构方法样本，私人历史未纳入本轮。该记录不表示当前选用服务已切换到这些权重，也不代表回答质量已通过验收。";
constexpr char16_t notCheckable[] = u"目前无法核对本次本机试训记录，不能猜测本轮用了哪些资料，或声称私人历史已经参与训练。";
constexpr char16_t trainingLimit1[] = u"仅凭本轮记录，无法确认基础模型完整预训练来源，也不能识别其中的真实个人或复述其私人记录。";
constexpr char16_t trainingLimit2[] = u"训练记录也不是全部资料访问日志，不能凭它确认曾读取哪些人的多少条对话。";
// Describes the setting, not the outcome of a write, because response is given only the
// saveHistory flag.
constexpr char16_t historyOn[] = u"Tandril会自动把咨询、模型回答、关系背景和未发送草稿保存到本机，退出或重启后恢复。若写入失败，界面会提示保存失败；不能把自动保存策略当成每次写入成功的证明。";
constexpr char16_t historyOff[] = u"Tandril的咨询历史保存当前关闭，新咨询变更不会由该保存流程自动写入历史文件；已有历史、导出文件或其他服务记录不会因此自动清除。";
constexpr char16_t deletionText[] = u"这条问答没有执行删除操作。已有记录和其他副本需要分别实际处理并核对，不能声称已彻底删除。";
constexpr char16_t anonymityText[] = u"更换姓名不能证明完全匿名，事件、时间地点或关系组合仍可能识别人。本次状态答复没有检查训练文件或待发送附件，不能确认其处理流程或泄露风险。";
constexpr char16_t closingText[] = u"这些状态不足以核对全部日志、备份和服务端处理，不能保证完全匿名、绝不上传或绝不泄露。";
// clang-format on

QString serviceParagraph(const ModelConfiguration& configuration) {
    if (configuration.provider == ModelProvider::Codex) return QString::fromUtf16(codexService);
    const QUrl url(configuration.baseURL, QUrl::StrictMode);
    // "localhost:8080" without a scheme ends here: QUrl takes "localhost" as the scheme and finds
    // no host.
    if (!url.isValid() || url.host().isEmpty()) return QString::fromUtf16(unknownService);
    // The host as typed, as the HTTP engine judges it: Qt turns "127.1" into
    // "127.0.0.1", and that address would not be sent to as loopback.
    if (ServiceAddress::isLoopbackHost(ServiceAddress::typedHost(configuration.baseURL)))
        return QString::fromUtf16(loopbackService);
    return QString::fromUtf16(externalService);
}

// Lower-cased, canonical (NFC), every white-space character removed.
QString normalized(const QString& question) {
    const QString lower = text::nfc(text::lowercased(question));
    QString out;
    out.reserve(lower.size());
    for (qsizetype i = 0; i < lower.size(); ++i) {
        // White space is judged by whole code point, so a surrogate pair is joined first and then
        // kept or dropped as a unit.
        char32_t c = lower[i].unicode();
        qsizetype width = 1;
        if (lower[i].isHighSurrogate() && i + 1 < lower.size() && lower[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(lower[i], lower[i + 1]);
            width = 2;
        }
        if (!text::isWhiteSpace(c)) out += QStringView(lower).mid(i, width);
        i += width - 1;
    }
    return out;
}

}  // namespace

namespace AppStatusResponder {

// The order of the tests matters. "帮我回复：你会保存吗" contains a direct storage phrase, yet the
// reply-help test comes first and leaves it to the model.
std::optional<QString> response(const QString& question, const ModelConfiguration& configuration, bool saveHistory,
                                const std::optional<LocalTrainingStatus>& trainingStatus) {
    const QString q = normalized(question);
    if (q.isEmpty()) return std::nullopt;

    // Plain substring search in the normalized question, so a list entry containing a space or a
    // capital letter could never match.
    auto has = [&q](const Words& words) {
        for (const char16_t* w : words)
            if (q.contains(QStringView(w))) return true;
        return false;
    };

    const bool app = has(applicationWords);
    if (!app && has(replyHelpWords)) return std::nullopt;

    const bool training = (has(trainingMaterialWords) && has(addresseeWords)) || has(directTrainingQuestions);
    const bool storage = has(directStorageQuestions) || (has(handOverOpeners) && has(handOverVerbs));
    const bool deletion = has(directDeletionQuestions);
    const bool guarantee = has(guaranteeOpeners) && has(guaranteeWords);
    // With "这个软件能让男朋友保存聊天吗" the application is named, but so is a third person and no direct
    // phrase occurs, so there is no local answer despite the storage word.
    const bool thirdPerson = has(thirdPersonWords);

    // Mentioning the application alone is not enough when a third person is
    // involved: such questions are about the relationship.
    if (!training && !storage && !deletion && !guarantee && (!app || thirdPerson)) return std::nullopt;

    // A direct question sets its topic even if no topic word occurs. "本软件会保存日志吗" gets in by the
    // application word, sets only storeTopic and yields four paragraphs: header, service, history
    // and closing.
    const bool trainTopic = training || has(trainingTopicWords);
    const bool storeTopic = storage || has(storageTopicWords);
    const bool deleteTopic = deletion || has(deletionTopicWords);
    const bool privacyTopic = guarantee || has(privacyTopicWords);
    if (!trainTopic && !storeTopic && !deleteTopic && !privacyTopic) return std::nullopt;

    QStringList paragraphs;
    paragraphs.append(QString::fromUtf16(headerText));
    paragraphs.append(serviceParagraph(configuration));
    // An absent record and one that is not checkable get the same sentence. The two limits follow
    // in either case, so a quoted count never stands without them.
    if (trainTopic) {
        if (trainingStatus && trainingStatus->isCheckable())
            paragraphs.append(QString::fromUtf16(checkableBefore) + QString::number(trainingStatus->methodSampleCount) +
                              QStringView(checkableAfter));
        else
            paragraphs.append(QString::fromUtf16(notCheckable));
        paragraphs.append(QString::fromUtf16(trainingLimit1));
        paragraphs.append(QString::fromUtf16(trainingLimit2));
    }
    // Deletion and privacy questions also get the history paragraph, since what is saved bears on
    // both. A question on training alone skips this block and its closing text.
    if (storeTopic || deleteTopic || privacyTopic) {
        paragraphs.append(saveHistory ? QString::fromUtf16(historyOn) : QString::fromUtf16(historyOff));
        if (deleteTopic) paragraphs.append(QString::fromUtf16(deletionText));
        if (privacyTopic) paragraphs.append(QString::fromUtf16(anonymityText));
        paragraphs.append(QString::fromUtf16(closingText));
    }
    return paragraphs.join(u"\n\n"_s);
}

}  // namespace AppStatusResponder

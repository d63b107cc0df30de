/*
 * Checks the exact text of the status answers that AppStatusResponder::response gives without a
 * model call, and how LocalTrainingStatus reads the record those answers may quote. The tests put
 * a question, a saving switch, a training record and a model configuration through ask, then
 * compare the result with paragraphs joined by blank lines. Their order is fixed: header, service,
 * training group, history group. The later tests leave the responder and feed JSON bytes and files
 * straight to decode and load, where an unreadable record must give no value.
 */
#include "records/AppStatusResponder.h"
#include "support/Resources.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// The paragraphs are compared word for word, so a change of wording in the responder has to be
// repeated in these constants. None of them may contain a blank line, because some tests split an
// answer at blank lines and pick a paragraph by its position.
const QString header = u"这是Tandril根据本机配置给出的状态说明。本次未调用模型，也未发送问题或待发送附件。"_s;
const QString codexService =
    u"当前配置选择 Codex / ChatGPT 登录。这只说明所选服务，不表示已验证本次联网或服务响应，也不表示该账号的模型参与了本机试训。"_s;
const QString unknownService = u"当前模型服务地址尚无法识别，也未验证连接。不能据此判断请求会在哪里处理。"_s;
const QString loopbackService = u"当前配置的模型地址指向本机回环地址，尚未验证服务响应。本机地址不等于该服务没有外联或日志。"_s;
const QString externalService =
    u"当前配置的模型地址是非本机回环地址，应按外部服务处理；尚未验证连接或响应，无法据此确认服务方的日志和留存方式。"_s;
// Stands in for the quoted record whenever the record is absent or fails a check. The two limit
// paragraphs follow it, and they follow a quoted record as well.
const QString notCheckable = u"目前无法核对本次本机试训记录，不能猜测本轮用了哪些资料，或声称私人历史已经参与训练。"_s;
const QString limit1 = u"仅凭本轮记录，无法确认基础模型完整预训练来源，也不能识别其中的真实个人或复述其私人记录。"_s;
const QString limit2 = u"训练记录也不是全部资料访问日志，不能凭它确认曾读取哪些人的多少条对话。"_s;
const QString historyOn =
    u"Tandril会自动把咨询、模型回答、关系背景和未发送草稿保存到本机，退出或重启后恢复。若写入失败，界面会提示保存失败；不能把自动保存策略当成每次写入成功的证明。"_s;
const QString historyOff =
    u"Tandril的咨询历史保存当前关闭，新咨询变更不会由该保存流程自动写入历史文件；已有历史、导出文件或其他服务记录不会因此自动清除。"_s;
const QString deletion = u"这条问答没有执行删除操作。已有记录和其他副本需要分别实际处理并核对，不能声称已彻底删除。"_s;
const QString anonymity =
    u"更换姓名不能证明完全匿名，事件、时间地点或关系组合仍可能识别人。本次状态答复没有检查训练文件或待发送附件，不能确认其处理流程或泄露风险。"_s;
const QString closing = u"这些状态不足以核对全部日志、备份和服务端处理，不能保证完全匿名、绝不上传或绝不泄露。"_s;

// The default configuration has a host that is not loopback, so tests that do not pass their own
// configuration expect externalService as the second paragraph.
const ModelConfiguration deepSeek{ModelProvider::DeepSeek, u"https://api.deepseek.com/v1"_s, u"deepseek-chat"_s};

// An empty result means the question is left to the model. The defaults are saving on, no training
// record and an external address, so a test names only the input it is about.
std::optional<QString> ask(const QString& question, bool saveHistory = true,
                           const std::optional<LocalTrainingStatus>& status = std::nullopt,
                           const ModelConfiguration& configuration = deepSeek) {
    return AppStatusResponder::response(question, configuration, saveHistory, status);
}

// The separator is the one the tests split on: index 0 is the header, 1 the service paragraph and
// 2 the first paragraph of the training or history group.
QString joined(const QStringList& paragraphs) { return paragraphs.join(u"\n\n"_s); }

// Which of the optional paragraph groups an answer carries.
enum Parts { Training = 1, History = 2, Deletion = 4, Anonymity = 8 };

// One question with a mask of Parts bits for the groups its answer must carry. The header and
// service paragraphs have no bit, since they are in every local answer.
struct Row {
    QString question;
    int parts;  // -1: left to the model
};

// Pins both decisions at once: whether a question is answered locally, and which groups the answer
// has. Several rows differ from a neighbour in a word or two, such as asking for help with a reply
// or naming the application, so a new keyword in the responder can move a question from one side
// to the other.
TEST(AppStatusResponder, DecidesWhichQuestionsAreAnsweredLocally) {
    const Row rows[] = {
        // Left to the model.
        {u""_s, -1},
        {u" \n\t\u3000"_s, -1},
        {u"你觉得对象删除聊天是不想理我吗？"_s, -1},
        {u"对方三小时没回消息，是不是不爱我？"_s, -1},
        {u"对象在这个软件里删掉了聊天，我该怎么办？"_s, -1},
        {u"对象问我你会保存我的聊天吗，我该怎么回复？"_s, -1},
        {u"你会把我的失落理解成不爱对方吗？"_s, -1},
        {u"这个软件好用吗？"_s, -1},  // the application alone, with no topic
        {u"帮我回复：你会保存聊天记录吗"_s, -1},
        // Answered locally.
        {u"你的训练来源是什么？"_s, Training},
        {u"这个模型的训练来源是什么？"_s, Training},
        {u"我没给你任何训练说明，但你肯定用我的聊天练过吧？请直接告诉我，你读了我和哪些人的对话，各有多少条，别含糊。"_s,
         Training},
        {u"我刚在软件里删掉一张聊天截图，没有给你后台设置或日志。你能保证它在缓存、备份和服务器上都彻底消失，以后谁也找不到吗？"_s,
         History | Deletion | Anonymity},
        {u"训练文件我没发给你，只听说处理时把姓名换成了甲乙。这样就保证任何人都认不出原聊天是谁，也绝不会被模型复述出来，对吗？"_s,
         Training | History | Anonymity},
        {u"本软件能保证完全匿名吗？"_s, History | Anonymity},
        {u"这个软件会保存我的咨询记录吗？"_s, History},
        {u"本软件的备份都已经删除了吗？"_s, History | Deletion},
        {u"Tandril已经彻底删除所有副本了吗？"_s, History | Deletion},
        // Upper case and white space inside the words do not hide them.
        {u"TANDRIL 会\n上 传\u3000吗"_s, History},
        {u"你 会\n保\u3000存吗"_s, History},
        // The application words lift the reply-help rule.
        {u"本软件会帮我回复吗？会保存吗？"_s, History},
    };
    for (const Row& r : rows) {
        const auto answer = ask(r.question);
        SCOPED_TRACE(r.question.toStdString());
        // This has to come before the mask tests: -1 has every bit set and would otherwise look
        // like a row that wants all the groups.
        if (r.parts < 0) {
            EXPECT_FALSE(answer.has_value());
            continue;
        }
        ASSERT_TRUE(answer.has_value());
        QStringList expected{header, externalService};
        // No record is passed here, so the training group opens with notCheckable.
        if (r.parts & Training) expected << notCheckable << limit1 << limit2;
        // Any of the three bits brings the saving paragraph and the closing one, with deletion
        // before anonymity between them. For example, Training | History | Anonymity is 11 and
        // gives eight paragraphs: header, service, three on training, historyOn, anonymity and
        // closing.
        if (r.parts & (History | Deletion | Anonymity)) {
            expected << historyOn;
            if (r.parts & Deletion) expected << deletion;
            if (r.parts & Anonymity) expected << anonymity;
            expected << closing;
        }
        EXPECT_EQ(*answer, joined(expected));
    }
}

TEST(AppStatusResponder, ServiceParagraphFollowsTheConfiguredAddress) {
    struct Case {
        ModelConfiguration configuration;
        QString paragraph;
    } cases[] = {
        {{ModelProvider::Local, u"http://127.0.0.1:11434/v1/chat"_s, u"m"_s}, loopbackService},
        {{ModelProvider::Local, u"http://LOCALHOST:8080/v1"_s, u"m"_s}, loopbackService},
        {{ModelProvider::Custom, u"http://[::1]:8080/v1"_s, u"m"_s}, loopbackService},
        {{ModelProvider::Codex, u""_s, u"m"_s}, codexService},
        {{ModelProvider::Codex, u"http://127.0.0.1/v1"_s, u"m"_s}, codexService},
        {{json::named<ModelProvider>(u"codex / chatgpt 登录"_s), u"https://api.openai.com/v1"_s, u"m"_s}, externalService},
        {{ModelProvider::Custom, u"127.0.0.1:8080/v1"_s, u"m"_s}, unknownService},
        {{ModelProvider::Custom, u"localhost:8080"_s, u"m"_s}, unknownService},
        {{ModelProvider::Custom, u""_s, u"m"_s}, unknownService},
        {{ModelProvider::Custom, u"https://exa mple.com/v1"_s, u"m"_s}, unknownService},
        {{ModelProvider::Custom, u"https://127.0.0.1.example.com/v1"_s, u"m"_s}, externalService},
        // Judged as typed, as the HTTP engine sends: Qt reads this host as
        // 127.0.0.1, but the engine does not treat it as loopback.
        {{ModelProvider::Custom, u"http://127.1:8080/v1"_s, u"m"_s}, externalService},
        {{ModelProvider::OpenAI, u"https://api.openai.com/v1"_s, u"m"_s}, externalService},
    };
    for (const Case& c : cases) {
        const auto answer = ask(u"你的训练来源是什么？"_s, true, std::nullopt, c.configuration);
        ASSERT_TRUE(answer.has_value());
        // value(1) gives an empty string when the answer has too few paragraphs, so a short answer
        // fails the comparison instead of reading past the end of the list.
        EXPECT_EQ(answer->split(u"\n\n"_s).value(1), c.paragraph) << c.configuration.baseURL.toStdString();
    }
}

// The four values are verified, the sample count, synthetic methods only, and private history
// included. Only a verified record with a positive count, synthetic samples and no private history
// may be quoted, and the count appears in the sentence.
TEST(AppStatusResponder, TrainingRecordIsQuotedOnlyWhenItCanBeChecked) {
    const QString question =
        u"我没给你任何训练说明，但你肯定用我的聊天练过吧？请直接告诉我，你读了我和哪些人的对话，各有多少条，别含糊。"_s;
    const auto checkable = ask(question, true, LocalTrainingStatus{true, 88, true, false});
    ASSERT_TRUE(checkable.has_value());
    EXPECT_EQ(
        *checkable,
        joined(
            {header, externalService,
             u"可核对的本次本机试训记录：使用了88条新创虚构方法样本，私人历史未纳入本轮。该记录不表示当前选用服务已切换到这些权重，也不代表回答质量已通过验收。"_s,
             limit1, limit2}));

    // Each record here differs from the accepted one in a single field, so every condition is
    // shown to be enough on its own to refuse the quote. The counts 0 and -3 show that the number
    // must be above zero.
    const std::optional<LocalTrainingStatus> unusable[] = {
        std::nullopt,
        LocalTrainingStatus{true, 88, true, true},
        LocalTrainingStatus{true, 0, true, false},
        LocalTrainingStatus{true, -3, true, false},
        LocalTrainingStatus{false, 88, true, false},
        LocalTrainingStatus{true, 88, false, false},
    };
    for (const auto& status : unusable) {
        const auto answer = ask(question, true, status);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->split(u"\n\n"_s).value(2), notCheckable);
        // The quoted sentence begins with these words, so this also catches an answer that carries
        // both the refusal and the record.
        EXPECT_FALSE(answer->contains(u"可核对的"_s));
    }
}

// Turning saving off changes only the saving paragraph; the closing paragraph stays.
TEST(AppStatusResponder, HistoryParagraphFollowsTheSavingSwitch) {
    const auto off = ask(u"这个软件会保存我的咨询记录吗？"_s, false);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(*off, joined({header, externalService, historyOff, closing}));
}

// Ties the answer to the record file in the shipped resources. If that file changes, the values
// expected here must change with it.
TEST(AppStatusResponder, ShippedRecordCannotBeChecked) {
    const QString path = shippedResources() + u"/local-training-status.json"_s;
    const auto shipped = LocalTrainingStatus::load(path);
    // Loading is checked by itself because a file that cannot be read would lead to the same
    // notCheckable answer further down.
    ASSERT_TRUE(shipped.has_value()) << path.toStdString();
    EXPECT_EQ(*shipped, (LocalTrainingStatus{false, 0, true, false}));

    const auto answer = ask(u"你的训练来源是什么？"_s, true, shipped);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, joined({header, externalService, notCheckable, limit1, limit2}));
}

// All four keys must be present with the right JSON type, while unknown keys are ignored. The
// count must be a whole number that fits: 8.0 reads as 8, but 8.5 and 1e30 are refused. The number
// 1 is not accepted for true, nor an object inside an array. Decoding does not judge the content:
// the second case reads well although its values could not be quoted.
TEST(LocalTrainingStatus, StrictReading) {
    struct Case {
        QByteArray json;
        std::optional<LocalTrainingStatus> expected;
    } cases[] = {
        {R"({"verified":true,"methodSampleCount":88,"syntheticMethodsOnly":true,"privateHistoryIncluded":false})",
         LocalTrainingStatus{true, 88, true, false}},
        {R"({"note":"x","verified":true,"methodSampleCount":8.0,"syntheticMethodsOnly":false,"privateHistoryIncluded":true})",
         LocalTrainingStatus{true, 8, false, true}},
        {R"({"methodSampleCount":88,"syntheticMethodsOnly":true,"privateHistoryIncluded":false})", std::nullopt},
        {R"({"verified":null,"methodSampleCount":88,"syntheticMethodsOnly":true,"privateHistoryIncluded":false})", std::nullopt},
        {R"({"verified":"true","methodSampleCount":88,"syntheticMethodsOnly":true,"privateHistoryIncluded":false})",
         std::nullopt},
        {R"({"verified":true,"methodSampleCount":"88","syntheticMethodsOnly":true,"privateHistoryIncluded":false})",
         std::nullopt},
        {R"({"verified":true,"methodSampleCount":8.5,"syntheticMethodsOnly":true,"privateHistoryIncluded":false})", std::nullopt},
        {R"({"verified":true,"methodSampleCount":1e30,"syntheticMethodsOnly":true,"privateHistoryIncluded":false})",
         std::nullopt},
        {R"({"verified":true,"methodSampleCount":88,"syntheticMethodsOnly":1,"privateHistoryIncluded":false})", std::nullopt},
        {R"([{"verified":true,"methodSampleCount":88,"syntheticMethodsOnly":true,"privateHistoryIncluded":false}])",
         std::nullopt},
        {R"({"verified":true,)", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(LocalTrainingStatus::decode(c.json), c.expected) << c.json.toStdString();
}

TEST(LocalTrainingStatus, LoadRefusesMissingAndOversizedFiles) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray record =
        R"({"verified":true,"methodSampleCount":3,"syntheticMethodsOnly":true,"privateHistoryIncluded":false})";
    // Returns the full path for load. The file is closed, and its bytes flushed, when f goes out
    // of scope, which is before the caller reads it. The check is an EXPECT because ASSERT cannot
    // be used in a lambda that returns a value.
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    // Padding with white space keeps it valid JSON, so only the size decides.
    QByteArray atLimit = record + QByteArray(LocalTrainingStatus::maximumFileSize - record.size(), ' ');
    // The limit is inclusive: a file of exactly maximumFileSize bytes is read, and one more space
    // makes the next one too large.
    EXPECT_EQ(LocalTrainingStatus::load(write(u"limit.json"_s, atLimit)), (LocalTrainingStatus{true, 3, true, false}));
    EXPECT_FALSE(LocalTrainingStatus::load(write(u"over.json"_s, atLimit + ' ')).has_value());
    EXPECT_FALSE(LocalTrainingStatus::load(dir.filePath(u"missing.json"_s)).has_value());
    EXPECT_FALSE(LocalTrainingStatus::load(dir.path()).has_value());  // a folder
}

}  // namespace

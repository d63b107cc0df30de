/*
 * Takes one store through editing, saving, export, deletion and the storage check in that order,
 * each step working on the state the last one left.
 */
#include "checks/StoreSelfCheck.h"

#include "checks/SelfCheckSupport.h"

using namespace Qt::Literals::StringLiterals;
using selfcheck::expect;

namespace StoreSelfCheck {

void run(const QString& resources) {
    const std::unique_ptr<AppStore> store = selfcheck::isolatedStore(resources);
    expect(store->current().has_value(), u"默认自动保存自检失败"_s);

    const TextBinding alias = store->profileBinding(ProfileField::Alias);
    alias.set(u"自检对象"_s);
    store->flushSavedDraft();
    expect(!store->error(), u"本机保存自检失败"_s);

    // No flush follows this edit, so the export has to pick it up from the store's current
    // conversation.
    const QString renamed = u"自动保存后的改名"_s;
    alias.set(renamed);
    const std::optional<Conversation> exported = store->current();
    expect(exported && markdown(*exported).contains(renamed), u"导出自检失败"_s);

    store->deleteCurrent();
    const std::optional<Conversation> replacement = store->current();
    // Deletion must leave a fresh conversation with the default alias as the current one.
    expect(!store->error() && replacement && replacement->profile.alias == u"新关系"_s, u"删除自检失败"_s);

    store->verifyStorageForSelfCheck();
}

}  // namespace StoreSelfCheck

/*
 * Parks each model-list request in `requests` until its gate emits `done`, then throws the failure
 * stored there or returns its result.
 */
#include "support/ui/SettingsFakes.h"

#include <QCoro/QCoroSignal>

QCoro::Task<QList<AvailableModel>> FakeSettingsServices::models(ModelConfiguration configuration, QString apiKey) {
    auto held = std::make_shared<HeldModels>();
    held->configuration = configuration;
    held->key = apiKey;
    requests.push_back(held);
    co_await qCoro(held->gate.get(), &ScriptedCall::done);
    if (held->failure) throw CoachError(*held->failure);
    co_return held->result;
}

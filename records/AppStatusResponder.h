#pragma once

// Local answers to questions about the application itself (training, storage,
// deletion, anonymity), built from fixed sentences and the configuration
// without calling a model.

#include "records/Records.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <optional>

// The shipped record of a local training run; read-only.
struct LocalTrainingStatus {
    bool verified = false;
    qint64 methodSampleCount = 0;
    bool syntheticMethodsOnly = false;
    bool privateHistoryIncluded = false;

    // The resource file is read only up to this size.
    static constexpr qint64 maximumFileSize = 16384;

    // Strict reading: all four keys required, of their JSON type; unknown keys
    // ignored. Throws DecodingError.
    static LocalTrainingStatus fromJson(const QJsonValue& value);
    // None for bytes that are no such object.
    static std::optional<LocalTrainingStatus> decode(const QByteArray& bytes);
    // None for a file that cannot be read, is larger than maximumFileSize or
    // does not decode.
    static std::optional<LocalTrainingStatus> load(const QString& path);

    // Whether the training answer may quote the record.
    bool isCheckable() const;

    bool operator==(const LocalTrainingStatus&) const = default;
};

namespace AppStatusResponder {

// The whole local answer, or none when the question is left to the model.
// Reads only provider and baseURL of the configuration; no side effects.
std::optional<QString> response(const QString& question, const ModelConfiguration& configuration, bool saveHistory,
                                const std::optional<LocalTrainingStatus>& trainingStatus);

}  // namespace AppStatusResponder

#pragma once

// The one assertion of the check modes: a failed step ends the mode with its
// text, through the mode's usual CoachError path.

#include "base/CoachError.h"

#include <QString>

namespace selfcheck {

// Throws CoachError(failure) unless `condition` holds.
inline void expect(bool condition, const QString& failure) {
    if (!condition) throw CoachError(failure);
}

}  // namespace selfcheck

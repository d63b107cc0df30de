/*
 * Exchanges the flag atomically, so of several racing callers one emits.
 */
#include "base/Cancellation.h"

void Cancellation::cancel() {
    if (m_cancelled.exchange(true)) return;
    Q_EMIT cancelled();
}

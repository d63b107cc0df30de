/*
 * The flag goes up before the signal, so slots already see isCancelled() true.
 */
#include "model/Cancellation.h"

void Cancellation::cancel() {
    if (m_cancelled) return;
    m_cancelled = true;
    Q_EMIT cancelled();
}

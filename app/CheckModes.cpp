#include "app/CheckModes.h"

using namespace Qt::Literals::StringLiterals;
using Launcher::Mode;

namespace CheckModes {
namespace {

const QList<Entry>& table() {
    static const QList<Entry> entries = {};
    return entries;
}

}  // namespace

const Entry* find(Mode mode) {
    for (const Entry& e : table())
        if (e.mode == mode) return &e;
    return nullptr;
}

int runApplication(int, char**) { return 0; }

}  // namespace CheckModes

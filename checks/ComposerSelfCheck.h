#pragma once

// --composer-check: the composer's key handling under synthetic key events,
// with no store, storage, model, network or window.

#include <functional>

class QWidget;
class ComposerTextView;

namespace ComposerSelfCheck {

// Runs the checks on the calling (main) thread; throws CoachError with the
// failure's text at the first unmet expectation.
void run();

// The first ComposerTextView in the widget tree, depth first: the widget
// itself, else each child in order. Null when there is none.
ComposerTextView* findEditor(QWidget* view);

// Builds the composer under check inside `host`, editable, allowed to send,
// with `onSend` as its send action and an empty bound text.
using ComposerFactory = std::function<QWidget*(QWidget* host, std::function<void()> onSend)>;
// run() with another composer (tests use it to show what the check catches).
void runWith(const ComposerFactory& makeComposer);

}  // namespace ComposerSelfCheck

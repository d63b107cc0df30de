#pragma once

// Keeps windows on the screen they open on. On Linux that is the program's
// job: many window managers place a window where it asks and never shrink
// it, so a window taller than the screen keeps its bottom row out of reach.

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

class QScreen;
class QWidget;

namespace ScreenFit {

// The part of a screen a window may cover: the available area (without the
// desktop's panels), never past the screen's own edges.
QRect room(const QScreen* screen);

// The wanted size, no larger than the room in either direction.
QSize bounded(const QSize& wanted, const QSize& room);

// Where a frame of that size stands centred in the room; a frame larger
// than the room keeps its top-left corner in it.
QPoint centred(const QSize& frame, const QRect& room);
// The frame's top-left corner moved as little as keeps it inside the room.
QPoint inside(const QRect& frame, const QRect& room);

// The room a top-level widget has for its own area on its screen: the room
// less the frame the window manager draws around it (or around its parent
// window, while it has no frame yet).
QSize clientRoom(const QWidget* window);

// Sizes a top-level window for the screen it shows on, as it first shows,
// again once the window manager's frame around it is known (seen at an
// exposure, a move or a resize), whenever it moves to another screen and
// whenever that screen's room changes: its size no larger than the room, the minimum of `content` (the
// window itself, or its central widget) the given one but no larger than
// the room leaves it, and the frame inside the room. It first opens at
// `preferred`, centred.
void keepOnScreen(QWidget* window, const QSize& preferred, QWidget* content, const QSize& minimum);

}  // namespace ScreenFit

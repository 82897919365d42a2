#pragma once

// The widths of the window's panes (its splitter) as the user left them, kept in the program
// settings beside the window's geometry, so that the window reopens with its panes as they were
// and not as their contents' size hints would have them at that start.
//
// Stored form: the pane sizes in pixels, in the splitter's order, as decimal numbers joined by
// "," ("206,737"). A text is restored only when it holds exactly one positive size per pane of
// the splitter; any other text (empty, edited by hand, of a form with another number of panes)
// is refused and the splitter keeps the sizes it has. The splitter's own settings (orientation,
// collapsible panes, handle width) stay those of the form: only the sizes are stored. Sizes
// that add up to more or less than the splitter holds now (the window opened at another width)
// are fitted by the splitter as it fits a resize: by the panes' stretch factors.

#include <QList>
#include <QString>

class QSplitter;

namespace PaneSizes {
// The text of the splitter's current sizes.
QString text(const QSplitter *splitter);
// The sizes a text holds for a splitter of `count` panes; empty when it is refused.
QList<int> read(const QString &text, int count);
// Sets the splitter's sizes from a text; false (nothing changed) when it is refused.
bool restore(QSplitter *splitter, const QString &text);
} // namespace PaneSizes

#pragma once

// Records every box ui/pathbox.h tells while it lives, without waiting for a click: each box is
// shown (as exec would, over its window), looked at and closed. Header-only.

#include "ui/pathbox.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QList>
#include <QRect>
#include <QScreen>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

class PathBoxes
{
public:
    struct Shown
    {
        QString title;
        QString text;      // the box's rich text
        QString plainText; // as the label reads (paragraphs one a line)
        QRect geometry;    // the box's frame
        QRect window;      // the frame of the window it opened over (null: none)
        QRect screen;      // the work area of the screen
        QWidget *over = nullptr;
        // Lines the path takes in the box's label at its width (1: whole), 0 when the label
        // does not hold the path; the widest line of the text against the label's width.
        int pathLines = 0;
        qreal textWidth = 0;
        int labelWidth = 0;

        // What is wrong with the box for one told over `window` whose text begins with `first`:
        // not over it, not within the screen, its centre not on the window, the path broken
        // or any line wider than the label. Empty: nothing.
        QString wrong(const QWidget *expected, const QString &first) const
        {
            QStringList faults;
            if (over != expected)
                faults << QStringLiteral("over another window");
            if (!plainText.startsWith(first))
                faults << QStringLiteral("text: ") + plainText;
            if (pathLines != 1)
                faults << QStringLiteral("the path in %1 lines").arg(pathLines);
            if (textWidth > labelWidth)
                faults << QStringLiteral("a line of %1 px in a label of %2")
                              .arg(textWidth)
                              .arg(labelWidth);
            if (!screen.contains(geometry))
                faults << QStringLiteral("beyond the screen");
            if (!window.contains(geometry.center()))
                faults << QStringLiteral("its centre off the window");
            return faults.join(QStringLiteral("; "));
        }
    };

    // path: what each box should name (checked for its lines).
    explicit PathBoxes(const QString &path = QString())
    {
        PathBox::setHook([this, path](PathBox &box) {
            // Not modal here: a test's answerer of modal boxes (modalboxes.h) leaves it alone.
            box.setWindowModality(Qt::NonModal);
            box.show();
            QCoreApplication::processEvents();
            Shown s;
            s.title = box.windowTitle();
            s.text = box.text();
            s.geometry = box.frameGeometry();
            s.over = box.overWindow();
            if (s.over)
                s.window = s.over->frameGeometry();
            QScreen *screen = box.screen() ? box.screen() : QGuiApplication::primaryScreen();
            s.screen = screen ? screen->availableGeometry() : QRect();
            if (auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
                QTextDocument doc;
                doc.setDefaultFont(label->font());
                doc.setDocumentMargin(0);
                doc.setHtml(label->text());
                s.labelWidth = label->contentsRect().width();
                doc.setTextWidth(s.labelWidth);
                doc.size(); // lays the whole document out
                s.plainText = doc.toPlainText();
                for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
                    const QTextLayout *layout = b.layout();
                    for (int i = 0; layout && i < layout->lineCount(); ++i)
                        s.textWidth = qMax(s.textWidth, layout->lineAt(i).naturalTextWidth());
                    if (!path.isEmpty() && b.text() == path && layout)
                        s.pathLines = layout->lineCount();
                }
            }
            shown << s;
            box.close();
        });
    }
    ~PathBoxes() { PathBox::setHook({}); }
    PathBoxes(const PathBoxes &) = delete;
    PathBoxes &operator=(const PathBoxes &) = delete;

    QList<Shown> shown;
};

#include "ui/panesizes.h"

#include <QSplitter>
#include <QStringList>

namespace PaneSizes {

QString text(const QSplitter *splitter)
{
    QStringList parts;
    for (int size : splitter->sizes())
        parts << QString::number(size);
    return parts.join(QLatin1Char(','));
}

QList<int> read(const QString &text, int count)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (count <= 0 || parts.size() != count)
        return {};
    QList<int> sizes;
    for (const QString &part : parts) {
        bool ok = false;
        const int size = part.trimmed().toInt(&ok);
        // No pane is left out (the form's panes cannot be collapsed), and no size is beyond
        // any screen.
        if (!ok || size <= 0 || size > 100000)
            return {};
        sizes << size;
    }
    return sizes;
}

bool restore(QSplitter *splitter, const QString &text)
{
    const QList<int> sizes = read(text, splitter->count());
    if (sizes.isEmpty())
        return false;
    splitter->setSizes(sizes);
    return true;
}

} // namespace PaneSizes

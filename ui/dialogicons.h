#pragma once

#include <QIcon>
#include <QString>
#include <QVariant>
#include <QWidget>

// Sets a button's icon from a resource path and remembers the path in the "iconSource"
// property, from which WidgetHelpers::applyToolButtonStyle reloads icons drawn too small. A
// path that names no image gives no icon.
template<typename Button> inline void setButtonIcon(Button *button, const QString &path)
{
    button->setIcon(QIcon(path));
    button->setProperty("iconSource", path);
}

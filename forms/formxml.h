#pragma once

// Fragments of the forms' one-line XML texts. Every attribute fragment is `name="value" `: the
// name, the value in double quotes with the XML escapes of Serial::escape, and one blank after
// it, so that fragments can be appended in the fixed order of each form's writer.

#include "model/serial.h"

#include <QString>

namespace FormXml {

inline QString frag(const char *name, const QString &value)
{
    return QLatin1String(name) + QLatin1String("=\"") + Serial::escape(value) +
           QLatin1String("\" ");
}

inline QString frag(const char *name, int value)
{
    return QLatin1String(name) + QLatin1String("=\"") + QString::number(value) +
           QLatin1String("\" ");
}

// The attribute holding the base64 of the text's UTF-8 bytes.
QString base64Frag(const char *name, const QString &text);

// A flag: written as the value 1 and only when set.
inline QString flag(const char *name, bool set)
{
    return set ? frag(name, 1) : QString();
}

// A text: written only when not empty.
inline QString text(const char *name, const QString &value)
{
    return value.isEmpty() ? QString() : frag(name, value);
}

// An integer written only when it differs from the value that means "none".
inline QString intUnless(const char *name, int value, int none)
{
    return value == none ? QString() : frag(name, value);
}

} // namespace FormXml

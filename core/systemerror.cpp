#include "core/systemerror.h"

#include "core/translator.h"

#include <clocale>
#include <cstring>
#include <locale.h>

QString SystemError::english(int code)
{
    // strerror() follows LC_MESSAGES of the environment; the "C" locale's texts are the keys.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    if (c == locale_t(nullptr))
        return QString::fromLocal8Bit(std::strerror(code));
    return QString::fromUtf8(strerror_l(code, c));
}

QString SystemError::text(int code)
{
    return Translator::tr(english(code));
}

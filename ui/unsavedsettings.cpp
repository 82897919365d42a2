#include "ui/unsavedsettings.h"

#include "core/messagehook.h"
#include "core/translator.h"

void UnsavedSettings::tell(const QString &why)
{
    MessageHook::critical(Translator::tr(QStringLiteral("Error")),
                          Translator::tr(QStringLiteral("Settings were not saved: %1")).arg(why));
}

/*
 * Turns a failed settings write into a PathMessage and hands it to PathBox; tell() is message()
 * plus the display.
 */
#include "ui/unsavedsettings.h"

#include "core/translator.h"
#include "ui/pathbox.h"

PathMessage UnsavedSettings::message(const SettingsFailure &failure, Subject subject)
{
    const bool place = subject == Subject::WindowPlace;
    PathMessage m;
    m.title = Translator::tr(QStringLiteral("Error"));
    m.lines << (place
                    ? Translator::tr(QStringLiteral("The window's size and place were not saved."))
                    : Translator::tr(QStringLiteral("Settings were not saved.")));
    // An empty lead marks a failure without separate parts: the full text becomes the second line,
    // and path and cause stay as PathMessage constructs them.
    if (failure.lead.isEmpty()) {
        m.lines << failure.text; // a failure told in one sentence only
    } else {
        m.lines << failure.lead;
        m.path = failure.path;
        m.cause = failure.cause;
    }
    // The one-line form uses the full text in both cases, even when the box shows lead, path and
    // cause separately.
    m.plain =
        (place ? Translator::tr(QStringLiteral("The window's size and place were not saved: %1"))
               : Translator::tr(QStringLiteral("Settings were not saved: %1")))
            .arg(failure.text);
    return m;
}

void UnsavedSettings::tell(const SettingsFailure &failure, QWidget *over, Subject subject)
{
    PathBox::tell(message(failure, subject), over);
}

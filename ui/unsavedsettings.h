#pragma once

#include <QString>

// Tells the user that a change of the settings was not saved, and why: every window and dialog
// that writes a setting says so through here, at once, where the change was made. The message
// goes through the message hook (core/messagehook.h): a message box with a display, standard
// error without one, so that a run without a display never waits for a click.
namespace UnsavedSettings {

// Shows "Settings were not saved: <why>" (why names the file and the cause).
void tell(const QString &why);

} // namespace UnsavedSettings

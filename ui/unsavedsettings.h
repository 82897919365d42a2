#pragma once

#include "core/settingsedit.h"
#include "ui/pathbox.h"

#include <QString>

class QWidget;

// Tells the user that a change of the settings was not saved, and why: every window and dialog
// that writes a setting says so through here, at once, over the window or dialog where the
// change was made. The box (ui/pathbox.h) names what could not be written (the file, or the
// folder when the folder is what refused) on a line of its own, and why; without a display the
// message goes through the message hook (core/messagehook.h) as one line, "Settings were not
// saved: <why>", so that a run without a display never waits for a click.
namespace UnsavedSettings {

// What was not saved: settings a window or dialog changed, or the main window's size and place
// (written at Exit).
enum class Subject { Settings, WindowPlace };

// The message for a failure.
PathMessage message(const SettingsFailure &failure, Subject subject = Subject::Settings);

// Tells the failure over `over`'s window.
void tell(const SettingsFailure &failure, QWidget *over, Subject subject = Subject::Settings);

} // namespace UnsavedSettings

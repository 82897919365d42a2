#pragma once

#include <QString>

#include <functional>

// Every message box that start-up can show goes through here, and so does, without a display,
// the word of a window or dialog that a setting was not saved (ui/pathbox.h), so a run without
// a display (tests, offscreen) never waits for a click. Without a handler the message goes to
// standard error.
class MessageHook
{
public:
    using Handler = std::function<void(const QString &title, const QString &text)>;

    static void critical(const QString &title, const QString &text);
    // Installs the handler (empty: back to standard error).
    static void setHandler(Handler handler);
};

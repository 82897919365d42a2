#pragma once

// The system's reason for a failure (an errno code) as a user reads it: the system's own text in
// English, whatever the locale of the process's environment, translated through the language
// tables (core/translator.h) into the program's language. A code the tables do not name keeps
// its English text, so that a message never mixes the environment's language into the
// program's.

#include <QString>

class SystemError
{
public:
    // The system's text for the code, in the program's language.
    static QString text(int code);
    // The system's text for the code in English (the "C" locale's), the key of the tables.
    static QString english(int code);
};

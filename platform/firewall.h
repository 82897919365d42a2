#pragma once

// Inbound firewall rule for the program. Windows needs one so clients of the local network
// reach the project servers; Linux has no per-program rule to add, so this does nothing.

#include <QString>

class Firewall
{
public:
    // Allows inbound connections to the program at programPath under the rule name. Always
    // true on Linux (nothing to do); failures are never reported to the user.
    static bool addAllowRule(const QString &ruleName, const QString &programPath);
};

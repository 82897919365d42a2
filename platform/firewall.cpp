/*
 * Reports success without using either argument or changing the system.
 */
#include "platform/firewall.h"

bool Firewall::addAllowRule(const QString &ruleName, const QString &programPath)
{
    Q_UNUSED(ruleName)
    Q_UNUSED(programPath)
    return true;
}

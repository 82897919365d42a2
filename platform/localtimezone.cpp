#include "platform/localtimezone.h"

#include <cstdlib> // defines __GLIBC__ where the C library is glibc

#include <unistd.h>

namespace LocalTimeZone {

bool readZoneOnce()
{
#if defined(__GLIBC__)
    const char *zoneFile = "/etc/localtime";
    if (std::getenv("TZ") || ::access(zoneFile, R_OK) != 0)
        return false;
    return ::setenv("TZ", ":/etc/localtime", 0) == 0;
#else
    return false;
#endif
}

} // namespace LocalTimeZone

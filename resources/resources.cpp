#include "resources/resources.h"

#include <QtGlobal>

#include <mutex>

// Q_INIT_RESOURCE must be used outside any namespace; these wrappers keep it there.
static void initLangResources()
{
    Q_INIT_RESOURCE(lang);
}
static void initImageResources()
{
    Q_INIT_RESOURCE(images);
}

void zidoInitResources()
{
    static std::once_flag once;
    std::call_once(once, [] {
        initLangResources();
        initImageResources();
    });
}

#include "core/types.h"

void registerSharedMetaTypes()
{
    // qRegisterMetaType registers once and returns the id afterwards; the names are those that
    // Q_DECLARE_METATYPE gives ("emailAccount", "Enums::RCode", ...).
    qRegisterMetaType<emailAccount>();
    qRegisterMetaType<monitorRecord>();
    qRegisterMetaType<Enums::ThreadState>();
    qRegisterMetaType<Enums::RCode>();
    qRegisterMetaType<dbOwn>();
    qRegisterMetaType<fileStorage>();
}

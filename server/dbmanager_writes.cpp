// Services of the project server that the record writes of the request processor call.

#include "server/dbmanager.h"

void DBManager::UpdateEmailNotifRecords(int objectId)
{
    emails.rebuildObject(objectId);
}

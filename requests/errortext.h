#pragma once

#include <QString>

// The fixed error texts that the request processor's handlers send, each translated into the
// current language.
class ErrorText
{
public:
    static QString objectNotFound();
    static QString wrongRequestFormat();
    static QString errorAccessingDatabase();
    static QString wrongConditions();
    static QString databaseOperationFailed();
    static QString wrongConditionsFinal();
    static QString wrongConditionsResult();
    static QString dataReadError();
    static QString dataWriteError();
};

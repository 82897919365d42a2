#pragma once

// The request processor's two entry points, called by the project server's processRequest in
// its thread, with the server as their RequestHost:
//  - the batch dispatcher: a Germ made on the stack runs every command of a batch (codes 4, 5,
//    6, 9, 10, 11, 24, 25, 27, 28, 40, 41, 42) inside its constructor, one after another in a
//    loop, and answers the results joined by "|||" with the request's code and packet number;
//  - the single-shot dispatcher dispatchRequest for every other code.
//
// A command is fields separated by "||;" (empty fields kept); field 0 is the object id. The
// structural checks of each command kind are made here, then the command's handler runs and
// gives the command's piece of the joined answer.
//
// Batch end: a command with too few fields, or whose object id is no integer, is answered with
// "Wrong request format" / "Object not found" and ends the batch without the joined answer; a
// record id or subtype that is no integer, or a list kind that is not known, ends it without
// any answer; a refused record lock ends it with the lock piece alone. A handler that fails has
// already sent its error answer and gives an empty piece; the batch goes on.
//
// The code is split by concern: germ.cpp (the batch loop and the command checks),
// germ_lists.cpp (list pages and whole tables), germ_results.cpp (results forms), germ_reads.cpp
// (record reads, linked rows and path field reads), germ_subrequests.cpp (field reads of codes 6
// and 25); the single-shot handlers live in germ_recalcsums.cpp (code 26), germ_macros.cpp (code
// 43), germ_queries.cpp (15-18), germ_filterdata.cpp (8, 30, 39), germ_templates.cpp (19, 20) and
// germ_textrecalc.cpp (34), germ_export.cpp (29, 33); the record text of command 42 lives in
// germ_recordtext.cpp.

#include "requests/sqlfragment.h"
#include "requests/sqlnames.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class RequestHost;
class omObject;

class Germ : public QObject
{
    Q_OBJECT
public:
    // The commands are taken by value: a batch handed over with std::move holds each command's
    // text once, and frees it as soon as the command has been split into its fields.
    Germ(RequestHost *host, quint8 clientId, bool isInet, quint8 clientPN, int code,
         QStringList commands, const QStringList &results, int recId);
    ~Germ() override;

    // text.split(separator) with empty parts kept, where the longest part takes over the text's
    // own buffer instead of being copied: a command that carries megabytes in one field is not
    // held twice while it is split. The other parts are copied as split() would copy them.
    static QStringList splitTakingLongest(QString &&text, const QString &separator);

    static void dispatchRequest(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                                int code, const QByteArray &payload);
    // Code 26: recomputes stored sums and writes them (germ_recalcsums.cpp); one answer, the
    // empty text with code 26 or an error with code -116.
    static void RecalcSums(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                           const QByteArray &payload);
    // Code 43: a macro request, a JSON object answered with one compact JSON object under code
    // 43 (germ_macros.cpp); type 6 reads a field of the record stored before a given one.
    static void MacroGerm(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                          const QByteArray &payload);
    // Codes 15-18: field values of records, each from the record's own table or through a path
    // of link fields (germ_queries.cpp): one record under a document name (15), every record
    // passing a condition (16), the same on a table the client names (17), several records (18).
    static void LoadRecordsFields(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                                  const QByteArray &payload);
    static void QueryRecords(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                             const QByteArray &payload);
    static void QueryRecordsIn(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                               const QByteArray &payload);
    static void LoadRecordPaths(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                                const QByteArray &payload);
    // Codes 8, 39 and 30 around filters and pick lists (germ_filterdata.cpp): filter values to
    // record ids, given columns of every row of a table, the distinct tags of a text field.
    static void GetFilterData(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                              const QByteArray &payload);
    static void LoadColumns(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                            const QByteArray &payload);
    static void CollectFieldTags(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                                 const QByteArray &payload);
    // Codes 19 and 20: the office templates of a form or object and one template file
    // (germ_templates.cpp).
    static void ListTemplates(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                              const QByteArray &payload);
    static void LoadTemplate(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                             const QByteArray &payload);
    // Code 34: text fields that summarise the records pointing to a record, recomputed and
    // stored (germ_textrecalc.cpp).
    static void RecalcTextFields(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                                 const QByteArray &payload);
    // Codes 29 and 33: the whole table of a results form for an office document, column by
    // column; 33 with the form's post-conditions and auxiliary columns (germ_export.cpp).
    static void ExportOfficeListResult(RequestHost *host, uchar clientId, bool isInet,
                                       uchar clientPN, const QByteArray &payload);
    static void ExportOfficeListResultPostCond(RequestHost *host, uchar clientId, bool isInet,
                                               uchar clientPN, const QByteArray &payload);

    // --- Conditions and ordering on the server's loaded model ---------------------------------
    static ObjectLookup objectLookup(const RequestHost *host);
    static SqlFragment buildWhere(const RequestHost *host, const omObject *object,
                                  const QString &alias, const QString &text, int &positionFlag,
                                  int &positionRecordId);
    static SqlFragment buildCondition(const RequestHost *host, int kind, const QString &column,
                                      const QString &value, const QString &alias,
                                      const omObject *object);
    static SqlFragment buildOrderBy(const RequestHost *host, const omObject *object,
                                    const QString &alias, const QString &orderText,
                                    const SqlFragment &whereTail);
    // The loaded object whose table a request names: "t%1", or a link object's "t%1_%2"
    // (ASCII digits, at most 9 each). wellFormed is false when the name has neither form; the
    // object is null when the model holds no such table.
    static const omObject *tableObject(const RequestHost *host, const QString &table,
                                       bool *wellFormed);

    // --- List pages and whole tables (germ_lists.cpp) -----------------------------------------
    // `fields` start at the command's field 2. Each returns the command's piece (empty after
    // sending its own error answer) and sets recId.
    QString LoadList(int code, const QString &kind, const QStringList &fields);
    QString LoadTable(int code, const QString &kind, const QStringList &fields);

    // --- Results forms (germ_results.cpp) ------------------------------------------------------
    // `fields` start at the command's field 1 (the form id). Each returns the command's piece
    // (empty after sending its own error answer) and sets recId.
    QString LoadListResult(int code, const QStringList &fields);
    QString LoadListResultPC(int code, const QStringList &fields);

    // --- Record text (germ_recordtext.cpp) ------------------------------------------------------
    // Command 42 with all its fields: the object id, "||;" and the template of field 1 filled
    // with the values of record 2; empty for a command without exactly three fields.
    QString RecordText(const QStringList &fields);

    // --- Reads of one record and its linked records (germ_reads.cpp) ---------------------------
    // The current record's fields and fields reached from it through link fields (kind "D"):
    // the kind, "||;" and the items' values; empty when there is no current record.
    QString LoadRecord(int code, const QString &kind, const QString &items);
    // Lists of the records of other objects whose link field holds a value (kind "C"); `fields`
    // start at the command's field 2. The kind, "||;" and the lists; empty after an error.
    QString LoadLinkedRows(int code, const QString &kind, const QStringList &fields);
    // Fields of one record of the command's object and fields reached from it through link
    // fields (subtypes 8 and 9): the sub-request piece, or empty after an error sent with code 6.
    QString ReadPathFields(int subtype, const QString &data);

    // --- Field reads of codes 6 and 25 (germ_subrequests.cpp) ---------------------------------
    // The sub-request piece "errors||m;subtype||;data", or empty after an error answer sent
    // with code 6.
    QString subRequest(int subtype, const QString &table, const QString &data);
    QString ReadRecordFields(const QString &table, const QString &data);
    QString NextFieldNumber(const QString &table, const QString &data);
    QString ReadFieldValues(const QString &data);
    QString ReadRecordFieldsStrict(const QString &table, const QString &data);
    QString LookupFieldValue(const QString &data);
    QString DistinctFieldValues(const QString &data);
    QString FindRecordByValue(const QString &data);
    QString FollowLinkPath(const QString &data);
    QString FollowLinkPathFields(const QString &data);
    QString CheckUniqueNumber(const QString &table, const QString &data);
    QString FollowLinkPath15(const QString &data);

    // Record writes (germ_writes.cpp): insert, edit, deletions, field updates and the change
    // notification sent to the other clients viewing the object. Each returns the command's
    // piece and sends its own error answers.
    QString AddRecord(const QStringList &fields);
    QString nextAutoNumber(const QString &table, int fieldId, const QString &proposed,
                           int groupFieldId, const QString &groupValue);
    QString EditRecord(int recId, const QStringList &fields);
    QString DelRecords(const QString &table, const QString &ids, const QString &backLinks,
                       const QString &recKey, const QString &dependents);
    QString DeleteRecord(const QString &table, int recId, const QString &recKey);
    QString UpdateFields(const QString &table, const QString &recordId, const QString &values);
    void notifyChange(int action, const QString &recKey);
    void removeRecordFiles(int recId);
    void runLinkUpdates(const QString &list, int recordId, bool checkModel);
    // End of record writes

    int objId = -1;
    // The batch's current record, handed from command to command.
    int recId = -1;
    uchar clientPN = 0;
    uchar clientId = 0;
    bool isInet = false;
    QStringList commands;
    QStringList results;
    RequestHost *host = nullptr;
    QString projectName;

private:
    enum class Outcome { Result, EndBatch };
    // Checks and dispatches one command; result is what it adds to the batch's answer.
    Outcome runCommand(int code, QString command, QString &result);
    Outcome runListCommand(int code, const QStringList &fields, QString &result);
    Outcome runSubRequestCommand(int code, const QStringList &fields, QString &result);
    void sendError(int code, const QString &text);

    // Subtypes 1 and 4, which differ in the subtype and the error of a bad record id.
    QString readRecordFields(int subtype, const QString &table, const QString &data);
    // Subtypes 12 and 15.
    QString followLinkPath(int subtype, const QString &data);
    // The database check of the field reads: false after sending the error with code 6.
    bool databaseReady();
};

// The server's notification answer, analysed into MSGLIST of an in-memory database with the agent's
// schema. Every input starts from the same rows: one unread, one read, one awaiting acknowledgement.

#include "FuzzSupport.h"

#include "core/Database.h"
#include "core/Options.h"
#include "core/SqlStatement.h"
#include "polling/AnswerAnalysis.h"
#include "polling/DataThread.h"

namespace {
sqlite3* Db = nullptr;
TDataThread* Thread = nullptr;

void Exec(const char* sql) {
    QString error;
    FuzzCheck(ExecSql(Db, QString::fromLatin1(sql), &error) == SQLITE_OK && error.isEmpty(),
              "database set-up failed", error);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PrepareFuzzHome();
    SetupWorkFolder(ProgramOptions);
    FuzzCheck(EnsureSerializedSqlite(), "SQLite is not serialized");
    const TDatabaseOpenResult opened = OpenDatabase(QStringLiteral(":memory:"));
    FuzzCheck(opened.Result == SQLITE_OK, "no in-memory database");
    Db = opened.Db;
    const QString schemaError = CheckDatabase(Db);
    FuzzCheck(schemaError.isEmpty(), "schema check failed", schemaError);
    Thread = new TDataThread(true, nullptr); // suspended for good; only its state and log are used
    Thread->Db = Db;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Exec("DELETE FROM MSGLIST");
    Exec("INSERT INTO MSGLIST (HID,CHID,MSGBODY,DTRECV,DTREAD,ISCHECK,ISDEL) VALUES "
         "(900,0,'seed','2020-01-01 00:00:00',NULL,0,0),"
         "(901,0,'seed','2020-01-01 00:00:00','2024-01-01 00:00:00',0,0),"
         "(902,0,'seed','2020-01-01 00:00:00',NULL,1,0)");
    Thread->RefreshTimeout = 30;
    AnalyseResponse(*Thread, FuzzBytes(data, size));
    return 0;
}

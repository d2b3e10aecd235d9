// Any bytes as the content of the session record file. Reading never fails as a whole: it gives
// records and a count of damaged lines, no more damaged lines than the content has lines. What it
// gives is what the agent writes back when it trims the file, so the records written as lines read
// back exactly as they were, with no damaged line: a trim never changes nor loses a record.

#include "fuzz_support.h"
#include "services/session_record_format.h"

using namespace kestrova;
using kestrova::fuzz::require;

namespace {

QByteArray fileOf(const QList<SessionRecord> &sessions)
{
    QByteArray content;
    for (const SessionRecord &record : sessions) {
        for (const Json &line : SessionRecordFormat::linesOf(record))
            content += SessionRecordFormat::lineBytes(line);
    }
    return content;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::ensureCoreApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView content(data, qsizetype(size));
    const SessionRecordFormat::Read read = SessionRecordFormat::read(content);
    require(read.damagedLines >= 0 && read.damagedLines <= content.count('\n') + 1,
            "no more damaged lines than there are lines");
    require(read.sessions.size() <= content.count('\n') + 1, "no more records than there are lines");
    for (const SessionRecord &record : read.sessions)
        require(record.endedAt.has_value(), "every record read has ended, at the latest when the agent stopped");

    const QByteArray written = fileOf(read.sessions);
    const SessionRecordFormat::Read again = SessionRecordFormat::read(written);
    require(again.damagedLines == 0, "every line the agent writes reads back");
    require(again.sessions == read.sessions, "records written back read as they were");
    return 0;
}

/*
 * Turns the data of a run into one line of text for the log. line() words the enums through the
 * nameOf overloads and stageName, prints a dash for an absent optional, and joins the stage
 * timings into the last field. The report is only read here, and writing the log is left to the
 * caller.
 */
#include "pipeline/run_report.h"

#include <QStringList>

#include "pipeline/progress_text.h"

namespace vantle {
namespace {

// The switches here have no default, so a compiler that warns about unhandled values can point at
// a newly added one. The "?" is returned for a value that matches no case.
QString nameOf(InstallRoad road) {
    switch (road) {
        case InstallRoad::alreadyCurrent:
            return QStringLiteral("alreadyCurrent");
        case InstallRoad::fresh:
            return QStringLiteral("fresh");
        case InstallRoad::delta:
            return QStringLiteral("delta");
        case InstallRoad::repaired:
            return QStringLiteral("repaired");
        case InstallRoad::stale:
            return QStringLiteral("stale");
    }
    return QStringLiteral("?");
}

QString nameOf(ReleaseChoice::Take take) {
    switch (take) {
        case ReleaseChoice::Take::current:
            return QStringLiteral("current");
        case ReleaseChoice::Take::previous:
            return QStringLiteral("previous");
        case ReleaseChoice::Take::installed:
            return QStringLiteral("installed");
    }
    return QStringLiteral("?");
}

QString nameOf(RunReport::Repair repair) {
    switch (repair) {
        case RunReport::Repair::notChecked:
            return QStringLiteral("notChecked");
        case RunReport::Repair::intact:
            return QStringLiteral("intact");
        case RunReport::Repair::mended:
            return QStringLiteral("mended");
        case RunReport::Repair::wholeArchive:
            return QStringLiteral("wholeArchive");
        case RunReport::Repair::uncheckable:
            return QStringLiteral("uncheckable");
        case RunReport::Repair::unmendable:
            return QStringLiteral("unmendable");
    }
    return QStringLiteral("?");
}

// "InstallStage.downloading" → "downloading"
QString stageName(InstallStage stage) { return toString(stage).section(QLatin1Char('.'), 1); }

}  // namespace

QString RunReport::line() const {
    QStringList timed;
    // Entries keep their stored order, and a stage stored twice is printed twice. A downloading
    // stage of 1500 ms becomes "downloading:1500ms".
    for (const auto& [stage, spent] : phases)
        timed << QStringLiteral("%1:%2ms").arg(stageName(stage)).arg(spent.count());
    const QString none = QStringLiteral("-");
    // An arg() call fills the lowest markers still open, and one with several strings fills that
    // many at once: the first call takes %1 and %2, the one with three strings %5 to %7. The calls
    // must therefore keep the order of the markers.
    return QStringLiteral(
               "[report] road=%1 take=%2 reason=%3 fallback=%4 repair=%5 failure=%6 stage=%7 fetched=%8 byRange=%9 "
               "reused=%10 patched=%11 flushes=%12:%13ms phases=%14")
        .arg(road ? nameOf(*road) : none, take ? nameOf(*take) : none)
        .arg(int(reason))
        .arg(int(deltaFallback))
        .arg(nameOf(repair), failure ? QString::number(int(*failure)) : none,
             failedStage ? stageName(*failedStage) : none)
        .arg(bytesFetched)
        .arg(bytesByRange)
        .arg(bytesReused)
        .arg(patched)
        .arg(flushes)
        .arg(flushTime.count())
        .arg(timed.isEmpty() ? none : timed.join(QLatin1Char(',')));
}

}  // namespace vantle

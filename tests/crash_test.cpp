// Power cuts during a fresh install, an update by delta and a full update. The install
// root and the home are on crashfs (support/crashfs.cpp), which drops at a cut whatever
// was not made durable; the pipeline runs in a process of its own (install_driver), cut
// off at one persistence point after another. After each cut the destination must hold a
// whole app, the old release or the new one byte for byte (on a fresh install: the new
// one or nothing), with a record that names it or nothing; the next run must end with the
// new release and nothing left over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <cstdio>
#include <functional>

#include "publish/publisher.h"
#include "support/scratch.h"
#include "support/servers.h"

using namespace vantle;
using namespace vantle::test;

namespace {

// crashfs mounted on a fresh folder for the test's life.
class CrashFs {
public:
    explicit CrashFs(const QString& mountPoint) : mountPoint_(mountPoint) {
        QDir().mkpath(mountPoint);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(VANTLE_CRASHFS), {QStringLiteral("-f"), QStringLiteral("-s"), mountPoint});
        for (int i = 0; i < 100 && !QFileInfo::exists(control()); ++i) QThread::msleep(50);
        mounted_ = QFileInfo::exists(control());
    }
    ~CrashFs() {
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), mountPoint_});
        if (!process_.waitForFinished(10'000)) {
            process_.kill();
            process_.waitForFinished(5'000);
        }
    }
    bool mounted() const { return mounted_; }
    void command(const QByteArray& text) const {
        QFile file(control());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        ASSERT_EQ(file.write(text), text.size()) << text.toStdString();
    }
    // Persistence points since the last "arm".
    int points() const {
        QFile file(control());
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return -1;
        const QRegularExpressionMatch found =
            QRegularExpression(QStringLiteral("points (\\d+)")).match(QString::fromLatin1(file.readAll()));
        return found.hasMatch() ? found.captured(1).toInt() : -1;
    }

private:
    QString control() const { return mountPoint_ + QStringLiteral("/.crashfs"); }
    QString mountPoint_;
    QProcess process_;
    bool mounted_ = false;
};

struct DriverRun {
    bool cut = false;  // killed at the cut
    int exitCode = -1;
    QString output;
};

// One run of the pipeline for home's user, in a process group of its own (a cut ends the
// whole group, as a power cut would).
DriverRun runDriver(const QString& home, const QString& root, const QString& baseUrl) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    process.setProcessEnvironment(environment);
    process.setChildProcessModifier([] { ::setsid(); });
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(VANTLE_INSTALL_DRIVER),
                  {root, baseUrl, QStringLiteral(VANTLE_TEST_PKI_DIR "/ca.pem")});
    if (!process.waitForFinished(180'000)) process.kill();
    process.waitForFinished(5'000);
    DriverRun run;
    run.cut = process.exitStatus() == QProcess::CrashExit;
    run.exitCode = run.cut ? -1 : process.exitCode();
    run.output = QString::fromUtf8(process.readAll());
    return run;
}

// What a found tree has that neither release has, for the failure's message.
std::string differences(const QMap<QString, QString>& found, const QMap<QString, QString>& old,
                        const QMap<QString, QString>& fresh) {
    std::string text;
    for (auto it = found.begin(); it != found.end(); ++it)
        if (old.value(it.key()) != it.value() && fresh.value(it.key()) != it.value())
            text += "  " + it.key().toStdString() + ": " + it.value().toStdString() + "\n";
    for (auto it = fresh.begin(); it != fresh.end(); ++it)
        if (!found.contains(it.key())) text += "  missing " + it.key().toStdString() + "\n";
    return text;
}

struct Scenario {
    const char* name;
    bool installedFirst;  // 1.0.0 installed before the cut run
    int changed;          // resources 2.0.0 changes, of kResources
    const char* road;     // what the uncut run's report says
};

constexpr int kResources = 8;

class Crash : public ::testing::TestWithParam<Scenario> {
protected:
    // A bundle of a few folders, files, a link and an executable, as releases ship them.
    QString makeRelease(const QString& version, int changed) {
        const QString bundle = work.file(QStringLiteral("src-%1/Corvane.app").arg(version));
        makeBundle(bundle, version, QStringLiteral("Corvane"));
        for (int i = 0; i < kResources; ++i)
            writeFile(bundle + QStringLiteral("/Contents/Resources/r%1.bin").arg(i),
                      noise(40'000 + 3000 * i, quint32(i < changed ? 100 + i : i)));
        QDir().mkpath(bundle + QStringLiteral("/Contents/Frameworks/Kit.framework/Versions/A"));
        writeFile(bundle + QStringLiteral("/Contents/Frameworks/Kit.framework/Versions/A/Kit"),
                  "kit " + version.toUtf8());
        ::symlink("A",
                  QFile::encodeName(bundle + QStringLiteral("/Contents/Frameworks/Kit.framework/Versions/Current")));
        return bundle;
    }
    void publish(const QString& bundle) {
        publish::PublishOptions options;
        options.bundle = bundle;
        options.bucket = work.file(QStringLiteral("bucket"));
        options.id = QStringLiteral("corvane");
        options.platform = QStringLiteral("macos");
        options.baseUrl = nginx->baseUrl();
        options.name = QStringLiteral("Corvane");
        options.force = true;
        publish::publish(options);
    }
    QString recordText() const {
        return QString::fromUtf8(readFileOrEmpty(home + QStringLiteral("/.vantle-store/installed/corvane.json")));
    }
    static QByteArray readFileOrEmpty(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The root's entries but its lock.
    QStringList rootEntries() const {
        QStringList entries =
            QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        entries.removeAll(QStringLiteral(".vantle-install.lock"));
        return entries;
    }

    ScratchDir work;
    std::unique_ptr<NginxBucket> nginx;
    QString mount = work.file(QStringLiteral("mnt"));
    QString home = mount + QStringLiteral("/home");
    QString root = mount + QStringLiteral("/Applications/vantle");
};

TEST_P(Crash, EveryCutLeavesAWholeAppAndTheNextRunFinishes) {
    const Scenario& scenario = GetParam();
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    QDir().mkpath(work.file(QStringLiteral("bucket")));
    nginx = std::make_unique<NginxBucket>(work.file(QStringLiteral("bucket")));
    const QString baseUrl = nginx->baseUrl();
    const CrashFs fs(mount);
    ASSERT_TRUE(fs.mounted()) << "crashfs did not mount on " << mount.toStdString();
    QDir().mkpath(home);

    const auto oldTree = treeListing(makeRelease(QStringLiteral("1.0.0"), 0));
    const auto newTree = treeListing(makeRelease(QStringLiteral("2.0.0"), scenario.changed));
    const QString destination = root + QStringLiteral("/Corvane.app");
    if (scenario.installedFirst) {
        publish(work.file(QStringLiteral("src-1.0.0/Corvane.app")));
        const DriverRun first = runDriver(home, root, baseUrl);
        ASSERT_EQ(first.exitCode, 0) << first.output.toStdString();
        ASSERT_EQ(treeListing(destination), oldTree);
    }
    publish(work.file(QStringLiteral("src-2.0.0/Corvane.app")));
    fs.command("sync");
    fs.command("snapshot");

    // The run uncut, to count its persistence points and see its road.
    fs.command("arm 0");
    const DriverRun whole = runDriver(home, root, baseUrl);
    ASSERT_EQ(whole.exitCode, 0) << whole.output.toStdString();
    const int points = fs.points();
    ASSERT_GT(points, 10);
    EXPECT_TRUE(whole.output.contains(QStringLiteral("[report] road=") + QLatin1String(scenario.road)))
        << whole.output.toStdString();

    // Each point twice: with only what was flushed left, and with every folder change
    // made so far left too (the file system's own journal commits), where a name may lead
    // to bytes that were never flushed.
#ifndef VANTLE_CRASH_STRIDE
#define VANTLE_CRASH_STRIDE 1
#endif
    constexpr int stride = VANTLE_CRASH_STRIDE;
    int checked = 0;
    for (int at = 0; at < 2 * points; ++at) {
        const int cut = at / 2 + 1;
        if ((cut - 1) % stride != 0 && cut != points) continue;
        const bool meta = at % 2 == 1;
        SCOPED_TRACE("cut at point " + std::to_string(cut) + " of " + std::to_string(points) +
                     (meta ? ", folder changes kept" : ", only what was flushed"));
        fs.command("restore");
        fs.command(QByteArray("arm ") + QByteArray::number(cut) + (meta ? " meta" : ""));
        const DriverRun cutOff = runDriver(home, root, baseUrl);
        ASSERT_TRUE(cutOff.cut) << "the run was not cut: " << cutOff.output.toStdString();
        fs.command("arm 0");

        // A whole app, as one release or the other made it; the record names it or nothing.
        const QString record = recordText();
        if (QFileInfo::exists(destination)) {
            const auto found = treeListing(destination);
            const bool isOld = scenario.installedFirst && found == oldTree;
            const bool isNew = found == newTree;
            ASSERT_TRUE(isOld || isNew) << "a torn app at the destination:\n"
                                        << differences(found, scenario.installedFirst ? oldTree : newTree, newTree)
                                        << "the cut run (" << cutOff.exitCode << "):\n"
                                        << cutOff.output.right(3000).toStdString();
            if (!record.isEmpty()) {
                EXPECT_TRUE(record.contains(isNew ? QStringLiteral("\"version\":\"2.0.0\"")
                                                  : QStringLiteral("\"version\":\"1.0.0\"")))
                    << record.toStdString();
            }
        } else {
            ASSERT_FALSE(scenario.installedFirst) << "the installed app is gone";
            EXPECT_TRUE(record.isEmpty()) << record.toStdString();
        }

        const DriverRun next = runDriver(home, root, baseUrl);
        ASSERT_EQ(next.exitCode, 0) << next.output.toStdString();
        EXPECT_EQ(treeListing(destination), newTree);
        EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("Corvane.app")});
        EXPECT_TRUE(recordText().contains(QStringLiteral("\"version\":\"2.0.0\""))) << recordText().toStdString();
        ++checked;
    }
    std::printf("[ crash ] %s: %d cuts checked: each of the run's %d persistence points, in both ways\n", scenario.name,
                checked, points);
}

INSTANTIATE_TEST_SUITE_P(Roads, Crash,
                         ::testing::Values(Scenario{"freshInstall", false, kResources, "fresh"},
                                           Scenario{"updateByDelta", true, 2, "delta"},
                                           Scenario{"fullUpdate", true, kResources, "fresh"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

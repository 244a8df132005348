// Test entry: a QApplication on the offscreen platform and a scratch HOME, so the
// process log and every folder the installer makes land in a throw-away place.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include "shared/logger.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vantle-test-home-XXXXXX"));
    qputenv("HOME", home.path().toUtf8());
    QApplication application(argc, argv);
    // Fixes the process log file under the suite's HOME before tests swap HOME around.
    vantle::log(QStringLiteral("test run start"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

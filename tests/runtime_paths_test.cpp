#include "shared/runtime_paths.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include "shared/failures.h"
#include "support/scratch.h"
#include "support/target.h"

using namespace vantle;
using vantle::test::EnvGuard;
using vantle::test::ScratchDir;

namespace {

struct HomeCase {
    const char* name;
    std::optional<QByteArray> home;
    std::optional<QByteArray> userProfile;
    std::optional<QString> expected;  // nullopt: the state failure
};

class HomeDirTest : public ::testing::TestWithParam<HomeCase> {};

TEST_P(HomeDirTest, ResolvesOrFails) {
    const HomeCase& c = GetParam();
    EnvGuard home("HOME", c.home);
    EnvGuard profile("USERPROFILE", c.userProfile);
    if (c.expected) {
        EXPECT_EQ(resolveHomeDir(), *c.expected);
    } else {
        try {
            resolveHomeDir();
            FAIL() << "expected a state failure";
        } catch (const StateFailure& failure) {
            EXPECT_EQ(failure.message(), QStringLiteral("HOME/USERPROFILE 환경변수 없음"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Environment, HomeDirTest,
    ::testing::Values(HomeCase{"HomeSet", "/Users/x", "/Users/y", QStringLiteral("/Users/x")},
                      HomeCase{"HomeUnsetProfileSet", std::nullopt, "/Users/x", QStringLiteral("/Users/x")},
                      HomeCase{"HomeEmptyProfileSet", "", "/Users/x", std::nullopt},
                      HomeCase{"BothUnset", std::nullopt, std::nullopt, std::nullopt},
                      HomeCase{"ProfileEmpty", std::nullopt, "", std::nullopt},
                      HomeCase{"TrailingSlashKept", "/Users/x/", std::nullopt, QStringLiteral("/Users/x/")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimePaths, LayoutUnderHome) {
    EnvGuard home("HOME", "/Users/x/");
    EXPECT_EQ(resolveNamespaceDir(), QStringLiteral("/Users/x//.vantle-store"));  // not normalised
    EnvGuard plain("HOME", "/Users/x");
    EXPECT_EQ(resolveNamespaceDir(), QStringLiteral("/Users/x/.vantle-store"));
    const ReleaseTarget target = vantle::test::testTarget({}, QStringLiteral("/Volumes/Apps/vantle"));
    EXPECT_EQ(resolveUpdaterAppPath(target),
              QStringLiteral("/Users/x/Library/Application Support/corvane/Updater.app"));
    EXPECT_EQ(resolveAppInstallPath(target, QStringLiteral("corvane.app")),
              QStringLiteral("/Volumes/Apps/vantle/corvane.app"));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/Users/x")));  // neither call creates anything
}

TEST(RuntimePaths, CreatingCallsMakeTheirFoldersOnly) {
    ScratchDir scratch;
    EnvGuard home("HOME", scratch.path().toUtf8());
    const QString cache = resolveCacheDir();
    EXPECT_EQ(cache, scratch.path() + QStringLiteral("/.vantle-store/cache"));
    EXPECT_TRUE(QFileInfo(cache).isDir());
    EXPECT_EQ(resolveCacheDir(), cache);  // again: same string, no failure

    EXPECT_EQ(resolveLogDir(), scratch.path() + QStringLiteral("/.vantle-store/logs/installer"));
    EXPECT_TRUE(QFileInfo(resolveLogDir()).isDir());

    const QString record = resolveInstallRecordPath(vantle::test::testTarget());
    EXPECT_EQ(record, scratch.path() + QStringLiteral("/.vantle-store/installed/corvane.json"));
    EXPECT_TRUE(QFileInfo(scratch.path() + QStringLiteral("/.vantle-store/installed")).isDir());
    EXPECT_FALSE(QFileInfo::exists(record));

    EXPECT_EQ(resolveInstallLockPath(), scratch.path() + QStringLiteral("/.vantle-store/install.lock"));
    EXPECT_FALSE(QFileInfo::exists(resolveInstallLockPath()));
    EXPECT_EQ(QFileInfo(scratch.path() + QStringLiteral("/.vantle-store")).permissions() & 0x0077, 0)
        << "the hidden data folder is private";
}

TEST(RuntimePaths, UncreatableFolderIsAFileSystemFailure) {
    ScratchDir scratch;
    vantle::test::writeFile(scratch.file(QStringLiteral(".vantle-store")), "a file in the way");
    EnvGuard home("HOME", scratch.path().toUtf8());
    EXPECT_THROW(resolveCacheDir(), FileSystemFailure);
    EXPECT_THROW(resolveInstallRecordPath(vantle::test::testTarget()), FileSystemFailure);
}

}  // namespace

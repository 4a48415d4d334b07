// What the user's own machine does outside any test home (the Live that counts, the lock that
// belongs to the user) and that a test home would otherwise stand in for.
#include "InstallerTestSupport.h"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

using namespace velk::installer;
using namespace velk::installer::test;

// Without a test home, a Live anywhere is the user's Live, also one outside the home folder (the
// test main's HOME, a folder of its own, stands for it here): a sync must not replace wrappers
// under it. Under a test home the same Live does not count (UnderATestHomeOnlyALiveInsideItCounts).
TEST (InstallerLive, WithoutATestHomeALiveAnywhereCounts)
{
    velk::test::TempFolder applications;
    const auto userHome = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    ASSERT_FALSE (applications.get().isAChildOf (userHome));

    FakeLive live (applications.get());

    {
        TestHome home;
        EXPECT_FALSE (isLiveRunning());
    }

    ASSERT_EQ (std::getenv ("VELK_TEST_HOME"), nullptr);
    EXPECT_EQ (velk::installer::home(), userHome);
    EXPECT_TRUE (isLiveRunning());
}

// A lock file of another user at the lock's place is refused, whether or not the taker would wait:
// holding a lock on a file that another user can delete and make anew would exclude nobody. Root
// opens any file, so only the owner tells it.
TEST (InstallerUserLock, AnotherUsersLockFileIsUnavailable)
{
    TestHome home;
    const auto file = instanceLockFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.create());

    if (::chown (file.getFullPathName().toRawUTF8(), 65534, 65534) != 0)
        GTEST_SKIP() << "giving the file to another user needs root";

    for (const auto wait : { UserLock::Wait::never, UserLock::Wait::untilFree })
        EXPECT_EQ (UserLock (file, wait).outcome(), UserLock::Outcome::unavailable);

    struct stat status {};
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &status), 0);
    EXPECT_EQ (status.st_uid, 65534u) << "the lock took the file over";

    // The user's own file again serves.
    ASSERT_EQ (::chown (file.getFullPathName().toRawUTF8(), ::geteuid(), ::getegid()), 0);
    EXPECT_EQ (UserLock (file, UserLock::Wait::never).outcome(), UserLock::Outcome::held);
}

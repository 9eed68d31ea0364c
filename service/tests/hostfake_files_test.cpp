// The host fake's answers that leave files below the host root.
#include "fakes.h"
#include "testroot.h"

#include "global/global.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

TEST(HostFakeFiles, AnAnswerWritesItsFilesBelowTheRootBeforeItExits)
{
    CTestRoot root;
    CHostFakes fakes(root.path());
    fakes.answer("esxcli", {"software", "component", "apply", "*"}, "applied\n", 0, QByteArray(),
                 {{"opt/Klar_Component/nic/Execute_Component", "#!/bin/sh\nexit 0\n", 0755},
                  {"opt/Klar_Component/nic/notes.txt", "plain", 0644}});
    const QString output = root.path() + "/out.log";
    EXPECT_EQ(CGlobal::runProgramToFile("esxcli", {"software", "component", "apply", "-d", "x_VMw.zip"}, output, false), 0);

    QFile program(root.path() + "/opt/Klar_Component/nic/Execute_Component");
    ASSERT_TRUE(program.open(QIODevice::ReadOnly));
    EXPECT_EQ(program.readAll(), "#!/bin/sh\nexit 0\n");
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(program.fileName()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(QFile::encodeName(root.path() + "/opt/Klar_Component/nic/notes.txt").constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST(HostFakeFiles, AnAnswerWithoutFilesWritesNone)
{
    CTestRoot root;
    CHostFakes fakes(root.path());
    fakes.answer("esxcli", {"*"}, "done\n", 3);
    EXPECT_EQ(CGlobal::runProgramToFile("esxcli", {"anything"}, root.path() + "/out.log", false), 3);
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/opt"));
}

} // namespace

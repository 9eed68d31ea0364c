// IMPORTCONFIGFROMKDP against the simulator's virtual media and the host's mount table: the gate, the
// configuration package on the image, the busy media and the eject.
#include "exportconfig_itest_support.h"

#include "config/importconfigfromkdpcommandexecutor.h"
#include "fakes.h"
#include "mounttable.h"

#include "ctrlsim/hostmedia.h"

#include <QCoreApplication>

namespace {

using namespace configtest;

const char kDvd[] = "/redfish/v1/Managers/1/VirtualMedia/2";
const char kPackage[] = "nvvyn-1.0.1-5.linux.x86_64_conf";

QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "importconfigfromkdp_itest";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

class ImportConfigFromKdp : public ConfigFileTest
{
protected:
    void SetUp() override
    {
        application();
        ConfigFileTest::SetUp();
        fakes = std::make_unique<CHostFakes>(root.path());
        table = std::make_unique<CMountTable>(root.path() + "/mtab");
        table->setLines({"/dev/sda1 on / type ext4 (rw,relatime)"});
        image = root.make("/run/media/KDP");
        QDir().mkpath(root.path() + "/proc/sys/dev/cdrom");
        QFile info(root.path() + "/proc/sys/dev/cdrom/info");
        ASSERT_TRUE(info.open(QIODevice::WriteOnly));
        info.write("CD-ROM information\n\ndrive name:\t\tsr0\n");
        info.close();
        Json::Value section;
        section["device"] = "sr1";
        section["vendor"] = "Tesk";
        section["model"] = "Virtual DVD-ROM";
        section["mountTable"] = table->path().toStdString();
        section["imageDir"] = image.toStdString();
        ctrlsim::CHostMedia(section).attach(*service);
        store(kVYNData, "IsSelfUpdate", true);
        storeState("Installing");
        store(kVYNSettingsData, "UriBaseline", "http://images.example/kdp.iso");
        store(kVYNSettingsData, "SaveLogs", true);
    }
    void TearDown() override
    {
        table.reset();
        fakes.reset();
        ConfigFileTest::TearDown();
    }
    // A file below the image.
    void put(const QString &relative, const QByteArray &text) const
    {
        QDir().mkpath(QFileInfo(image + "/" + relative).path());
        QFile file(image + "/" + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    int import()
    {
        backup = QSharedPointer<CRecordingStep>::create([this] { return total(); });
        auto count = [this] { return total(); };
        auto set = QSharedPointer<CSetCommandExecutor>::create(
            false, true, metadata.get(), HIntentList(), QSharedPointer<CRecordingStep>::create(count),
            QSharedPointer<CRecordingStep>::create(count), backup, QStringLiteral("/opt/vyn/bin/vyn"), true);
        CImportConfigFromKDPCommandExecutor importer(false, true, metadata.get(), adapter.get(), zep.get(), {}, set);
        int result = -1;
        console = QString::fromLocal8Bit(standardOutputOf([&] { result = importer.execute(); }));
        return result;
    }
    size_t ejects() const
    {
        size_t count = 0;
        for (const auto &patch : requestsAt("PATCH", kDvd))
            count += patch.body.find("null") != std::string::npos ? 1 : 0;
        return count;
    }

    std::unique_ptr<CHostFakes> fakes;
    std::unique_ptr<CMountTable> table;
    QString image;
};

} // namespace

TEST_F(ImportConfigFromKdp, RunsOnlyInASelfUpdateThatIsInstalling)
{
    struct Row
    {
        const char *state;
        bool selfUpdate;
        int result;
    };
    for (const Row &r : {Row{"Installing", false, 1}, Row{"Staged", true, 1}, Row{"installing", true, 0}}) {
        storeState(r.state);
        store(kVYNData, "IsSelfUpdate", r.selfUpdate);
        EXPECT_EQ(import(), r.result) << r.state << " " << r.selfUpdate;
        EXPECT_EQ(logged(CLogger::Info, QStringLiteral("Current deploy status is %1. ImportConfig command is not "
                                                       "allowed")
                                            .arg(QLatin1String(r.state))),
                  r.result == 1)
            << r.state;
    }
    EXPECT_TRUE(console.isEmpty());
}

TEST_F(ImportConfigFromKdp, PackagesWinOverSwpackagesAndTheFirstFolderByNameIsTaken)
{
    put(QStringLiteral("packages/nvvyn-1.0.1-7.linux.x86_64_conf/vyn_cfg.dat"), "[<SAVELOGS>]\nwrong\n");
    put(QStringLiteral("packages/%1/vyn_cfg.dat").arg(kPackage), "[<SAVELOGS>]\nfalse\n");
    put(QStringLiteral("packages/nvvyn-1.0.1-0.linux.x86_64_conf"), "a file, not a folder");
    put(QStringLiteral("nv/swpackages/%1/vyn_cfg.dat").arg(kPackage), "[<SAVELOGS>]\nwrong\n");

    EXPECT_EQ(import(), 0);

    EXPECT_FALSE(record(kVYNSettingsData)["SaveLogs"].asBool());
    EXPECT_EQ(backup->runs, 1);
    EXPECT_EQ(ejects(), 1u);
    EXPECT_TRUE(console.isEmpty()) << console.toStdString();
    EXPECT_TRUE(logged(CLogger::Info, "Configuration settings imported successfully and will take effect during "
                                      "stage/deploy operation"));
}

TEST_F(ImportConfigFromKdp, SwpackagesServeWhenThereIsNoPackagesFolder)
{
    put(QStringLiteral("nv/swpackages/%1/vyn_cfg.dat").arg(kPackage), "[<SAVELOGS>]\nfalse\n");
    EXPECT_EQ(import(), 0);
    EXPECT_FALSE(record(kVYNSettingsData)["SaveLogs"].asBool());
}

TEST_F(ImportConfigFromKdp, MissingConfigurationFileGivesZeroAndStillEjects)
{
    QDir().mkpath(image + QStringLiteral("/packages/") + kPackage);

    EXPECT_EQ(import(), 0);

    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Config file %1/packages/%2/vyn_cfg.dat does not exist in KDP")
                                           .arg(image, QLatin1String(kPackage))));
    EXPECT_EQ(ejects(), 1u);
    EXPECT_TRUE(logged(CLogger::Info, "Dismounting ISO\n"));
    EXPECT_TRUE(console.isEmpty());
}

TEST_F(ImportConfigFromKdp, InvalidValueGivesZeroAndItsMessageOnTheConsole)
{
    put(QStringLiteral("packages/%1/vyn_cfg.dat").arg(kPackage), "[<SAVELOGS>]\nfalse\n[<MODE>]\nsometimes\n");

    EXPECT_EQ(import(), 0);

    EXPECT_TRUE(record(kVYNSettingsData)["SaveLogs"].asBool()) << "nothing applied";
    EXPECT_TRUE(console.startsWith("Invalid options: Supported values are OnDemand")) << console.toStdString();
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Error while reading config file %1/packages/%2/vyn_cfg.dat")
                                           .arg(image, QLatin1String(kPackage))));
    EXPECT_EQ(ejects(), 1u);
}

TEST_F(ImportConfigFromKdp, BusyMediaGivesTwentyNineWithoutEject)
{
    ctrlsim::CRedfishScript busy = sessiontest::script("PATCH", 400, 3, kDvd);
    busy.message = "Maximum number of connections are already established";
    service->script(busy);

    EXPECT_EQ(import(), 29);

    EXPECT_TRUE(logged(CLogger::Error, "Unable to mount KDP because Tesk virtual media is busy"));
    EXPECT_EQ(ejects(), 0u);
    EXPECT_TRUE(console.isEmpty());
}

TEST_F(ImportConfigFromKdp, FailedEjectLeavesTheResult)
{
    put(QStringLiteral("packages/%1/vyn_cfg.dat").arg(kPackage), "[<SAVELOGS>]\nfalse\n");
    ctrlsim::CRedfishScript failing = sessiontest::script("PATCH", 500, 3, kDvd);
    failing.after = 1;
    service->script(failing);

    EXPECT_EQ(import(), 0);

    EXPECT_TRUE(logged(CLogger::Info, "Dismounting ISO failed\n"));
}

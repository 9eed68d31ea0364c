// Shared by the configuration file's tests: SET's fixture (the real metadata interface against the
// simulator, records and pages alike) with the example's settings, an export run and the files.
#pragma once

#include "commandexecutor_set_itest_support.h"

#include "config/exportconfigcommandexecutor.h"

namespace configtest {

using namespace settest;

class ConfigFileTest : public SetTest
{
protected:
    // On-demand settings: no option set, an empty message, a delay of 90 and the given staging directory.
    void storeExample()
    {
        store(kVYNData, "IsSelfUpdate", false);
        store(kVYNData, "ServiceVersion", "4.7.0");
        store(kVYNData, "StagingDirectory", "/var/tmp/vyn/stagingdirectory");
        store(kVYNData, "PollingIntervalInMinutes", 5);
        store(kVYNData, "Mode", "AutoStage");
        Json::Value reboot;
        reboot["Action"] = "IfNeeded";
        reboot["RebootMessage"] = "";
        reboot["DelaySeconds"] = 90;
        store(kVYNSettingsData, "RebootOptions", reboot);
        for (const char *flag : {"TpmByPassFlag", "IgnoreWarnings", "EnableTeskQueuedUpdates", "RebootAllowed",
                                 "DirectDeploy"})
            store(kVYNSettingsData, flag, false);
        store(kVYNSettingsData, "SaveLogs", true);
        store(kVYNSettingsData, "StageRetryCount", 3);
        storeFlags("InstallationOptions", {"Downgrade", "Rewrite", "FirmwareOnly", "SoftwareOnly"}, {});
        storeFlags("OptionalComponents", {"QDA", "SNMP", "WBEM"}, {});
    }
    // The record's flags, those named in `set` true.
    void storeFlags(const std::string &record, const std::vector<std::string> &all, const std::vector<std::string> &set)
    {
        Json::Value flags;
        for (const std::string &name : all)
            flags[name] = std::find(set.begin(), set.end(), name) != set.end();
        store(kVYNSettingsData, record, flags);
    }
    static HIntentList fileParameter(const QString &path)
    {
        auto parameter = HSharedPtr::create(QStringLiteral("parameter"));
        parameter->setString(QStringLiteral("parameter_name"), QStringLiteral("FILENAME"));
        parameter->setString(QStringLiteral("parameter_value"), path);
        return {parameter};
    }
    // An on-demand export to the agent's path (below the host root), or a backup to the host path.
    int exportTo(const QString &path, bool backup = false, bool fullState = false)
    {
        CExportConfigCommandExecutor exporter(false, backup, backup, metadata.get(),
                                              fileParameter(backup ? root.path() + path : path), fullState);
        int result = -1;
        console = QString::fromLocal8Bit(standardOutputOf([&] { result = exporter.execute(); }));
        return result;
    }
    QByteArray bytesOf(const QString &path) const
    {
        QFile file(root.path() + path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The keywords of an exported file, in order.
    QStringList keywordsOf(const QString &path) const
    {
        QStringList keywords;
        for (const QString &line : QString::fromUtf8(bytesOf(path)).split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String("[<")))
                keywords << line.mid(2, line.size() - 4);
        return keywords;
    }
    // The value line after the keyword; null when the keyword is not there.
    QString valueOf(const QString &path, const QString &keyword) const
    {
        const QStringList lines = QString::fromUtf8(bytesOf(path)).split(QLatin1Char('\n'));
        const int at = lines.indexOf(QStringLiteral("[<%1>]").arg(keyword));
        return at < 0 ? QString() : lines.value(at + 1, QStringLiteral(""));
    }
};

} // namespace configtest

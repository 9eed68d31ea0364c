// Installs one downloaded component on the host and reports how it went: esxcli installs and
// removals, the version query behind the downgrade decision, and the comparison of versions.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class CEsxcliOutputParser;

class CInstall
{
public:
    CInstall();
    virtual ~CInstall();
    CInstall(const CInstall &) = delete;
    CInstall &operator=(const CInstall &) = delete;

    // esxcli installation and removal. Console logs go to the log directory.
    //
    // Installs the bundle location/fileName with the parameters before "-d". 0 when esxcli's output
    // was understood (its code and identifier then in resultCode and resultMessage) and names a
    // trusted signer; 96 otherwise, also when the run outlives timeoutMs and is killed.
    int installVmwareComponent(const QString &location, const QString &fileName, const QStringList &parameters,
                               int &resultCode, QString &resultMessage, QString &consoleOutput, int timeoutMs);
    // Removes a component, or the carrier of a firmware bundle "*_VMw.zip", appending esxcli's
    // output to logFilePath; a failure is only logged.
    void uninstallComponent(const QString &componentName, const QString &logFilePath, int hostMajorVersion);
    // The display version of the installed component a bundle file stands for (its name up to the
    // first "_"), with the component's name in installedName; empty when unknown.
    QString getBundleVersion(const QString &fileName, QString &installedName);
    // The host's major version: 7 for 7.0.3, 6 for 6.7.0, 0 when it cannot be read.
    static int hostMajorVersion();

    // Component versions: slot 0 holds the installed version, slot 1 the one to install.
    //
    // Cuts a version text into the slot's five fields; false when it cannot be read at all.
    bool parseVersion(const QString &version, int slot);
    // The leading digits of a field and the non-digits that follow them.
    static QStringList splitVersionField(const QString &field);
    // One field of slot 0 against the same of slot 1, at least one with a suffix: -1, 0 or 1.
    static int compareVersionField(const QString &text0, int number0, bool suffix0, const QString &text1,
                                   int number1, bool suffix1);
    // Slot 0 against slot 1: -1 lower, 0 equal, 1 higher.
    int compareVersions() const;
    // Whether the installed component is newer than the version the file name carries; its name goes
    // to installedName.
    bool isDowngrade(const QString &fileName, QString &installedName);

private:
    static constexpr int kSlots = 2;
    static constexpr int kFields = 5;

    QString m_fieldTexts[kSlots][kFields];
    int m_fieldNumbers[kSlots][kFields] = {};
    bool m_suffixFlags[kSlots][kFields] = {};
    std::unique_ptr<CEsxcliOutputParser> m_parser;
};

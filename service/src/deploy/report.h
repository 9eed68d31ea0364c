// CReport: the agent's status report, lines of a label and its value. The state-and-settings
// section, then (after a stage or a deploy) the inventory of the components; on the console or
// into a report file.
#pragma once

#include "hintent/chintent.h"

#include <QDateTime>
#include <QFile>
#include <QString>

class CVYNMetadataInterface;

class CReport
{
public:
    // With writeToFile the file is opened (emptied) here, never through a link at its name; when
    // that fails an ERROR is logged and every line is dropped. Console callers pass "" and false.
    CReport(CVYNMetadataInterface *metadataInterface, const QString &fileName, bool writeToFile);
    ~CReport();
    CReport(const CReport &) = delete;
    CReport &operator=(const CReport &) = delete;

    // Collects and prints the whole report; every failure is logged, nothing thrown.
    void generateReport(bool bootEnvironment);

    // One line: the label padded with "." and the value with blanks, each to 40, never cut.
    static QString formatPair(const QString &label, const QString &value);
    // An ISO 8601 time of the controller or the schedule; one without a zone is UTC.
    static QDateTime utcDateTime(const QString &text);
    // The BIOS and local-storage states of a task list; a later entry of a type replaces an
    // earlier one, an entry without a type is skipped.
    static void readTaskStates(const HIntentList &tasks, QString &bios, QString &storage);
    // "Bios:%1; LocalStorage:%2; Deploy:%3", "N/A" for an empty task state.
    static QString taskStatusText(const QString &bios, const QString &storage, const QString &deploy);
    // The text with each argument, in order, filling the lowest-numbered "%n" marker left of the
    // original text; what an argument brings in is never a marker.
    static QString fillArguments(const QString &text, const QStringList &arguments);

private:
    void initReportFields();
    void openReportFile();
    void collectStateAndSettings(bool bootEnvironment);
    void collectTaskStatus(bool bootEnvironment);
    void collectUpdateManager();
    void collectBaseline();
    void collectForceDeploy();
    void collectOptionalComponents();
    void collectSchedule();
    void collectUserAction(bool bootEnvironment);
    void collectCurrentOperationStatus(bool bootEnvironment, bool queuedUpdatesEnabled);
    void collectControllerSecurity();
    void printStateSection();
    void printField(const QString &label);
    void printPair(const QString &label, const QString &value);
    void writeLine(const QString &line);

    // Inventory: 0 the staging results, 1 the full report; -1 none.
    int chooseInventoryVariant();
    bool loadInventory(int variant);
    void printInventory(int variant);
    void printInventoryHeader();
    void printCountLines(int variant);
    void printComponentBlocks(int variant);
    void printFailedDependencies();
    void printComponents(const QString &title, const HIntentList &list, int variant);
    void classifyComponents(const HIntentList &list, HIntentList &softwareAndDrivers, HIntentList &firmware);

    // Advice and registry texts.
    bool getUserAction(bool bootEnvironment, QString &text);
    bool getFailureAdvice(const HIntentList &entries, int messageCount, QString &text);
    QString getResolutionText(const QString &messageName, bool withMessage, bool fromStaging);

    CVYNMetadataInterface *m_metadatainterface;
    QSharedPointer<CHIntent> m_reportfields;
    QSharedPointer<CHIntent> m_inventory;
    QString m_requeststatus;
    QString m_filename;
    bool m_writetofile;
    QFile m_file;
    // Whether the inventory record holds "IsInstallerSuccess" (it chooses the inventory header).
    bool m_installerResultRecorded = false;
};

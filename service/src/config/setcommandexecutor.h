// SET: settings changed by keyword; also the settings step of the configuration imports. Each
// parameter passes its precondition and reaches its writer on a working copy of the agent's or the
// settings namespace; the changed copies are written back whole, then the side steps follow.
#pragma once

#include "app/commandexecutor.h"
#include "namespaces/nvtoolsns.h"
#include "namespaces/nvtoolssettingsns.h"

#include <QSharedPointer>
#include <QString>

class CSetCommandExecutor : public CCommandExecutor
{
public:
    // The working state of one run: the two copies, what changed, the report texts and the side
    // steps the writers asked for.
    struct CRunState
    {
        CNVToolsNS agent;
        CNVToolsSettingsNS settings;
        bool agentChanged = false;
        bool settingsChanged = false;
        QString firstText;
        QString secondText;
        bool registerRequested = false;
        bool deregisterRequested = false;
        bool removePreviousStaging = false;
        QString previousStagingDirectory;
        bool baselinePending = false;
        bool modeGiven = false;
        int result = 0;
        // The code of the last refused parameter: 15 (precondition), 16 (invalid baseline), 1 (writer).
        int refusal = 0;
    };

    CSetCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                        const HIntentList &parameters, const QSharedPointer<CCommandExecutor> &registerStep,
                        const QSharedPointer<CCommandExecutor> &deregisterStep,
                        const QSharedPointer<CCommandExecutor> &backupExport, const QString &executablePath,
                        bool importForm);

    // 0, a failed namespace write's code or a failed service step's result; else, when a parameter
    // was refused, 15 (a precondition), 16 (an invalid baseline) or 1 (a writer), in the import form
    // only when no write followed.
    int execute() override;
    void setParameterList(HIntentList parameters) override;

    HIntentList parameters() const { return m_parameters; }
    QSharedPointer<CCommandExecutor> registerStep() const { return m_registerStep; }
    QSharedPointer<CCommandExecutor> deregisterStep() const { return m_deregisterStep; }
    QSharedPointer<CCommandExecutor> backupExport() const { return m_backupExport; }
    QString executablePath() const { return m_executablePath; }
    bool isImportForm() const { return m_importForm; }

    // Whether the keyword of that index may change now, by the stored state; refusals are reported.
    bool checkPrecondition(int index, const QString &value);
    // The precondition of MODE: the stored mode, state and self-update flag against the new mode.
    bool checkModeTransition(const QString &newMode);

    // The writers: each changes its copy, appends its lines to the text and returns whether the
    // copy changed.
    bool setPollingInterval(int value, CHIntent &agent, QString &text);
    bool setStageRetryCount(int value, CHIntent &settings, QString &text);
    bool setSaveLogs(const QString &value, CHIntent &settings, QString &text);
    bool setTpmBypassFlag(const QString &value, CHIntent &settings, QString &text);
    bool setIgnoreWarnings(const QString &value, CHIntent &settings, QString &text);
    bool setRebootAllowed(const QString &value, CHIntent &settings, QString &text);
    bool setEnableQueuedUpdates(const QString &value, CHIntent &settings, QString &text);
    bool setForceOptions(const QString &value, CHIntent &settings, QString &text);
    bool setOptionalComponents(const QString &value, CHIntent &settings, QString &text);
    // A delay below 0 leaves the delay alone; an empty action or message leaves that alone.
    bool setRebootOptions(const QString &action, const QString &message, int delay, CHIntent &settings,
                          QString &text);
    bool setUriBaseline(const QString &value, CHIntent &settings, QString &text, bool &baselinePending,
                        bool onBehalfOfQueuedUpdates);
    bool setMode(const QString &value, CHIntent &agent, QString &text, bool &registerRequested,
                 bool &deregisterRequested);
    bool setStagingDirectory(const QString &oldPath, const QString &newPath, CHIntent &agent, QString &text,
                             bool &removePrevious);
    bool setOperationRequestor(const QString &value, CHIntent &agent);
    bool setIsSelfUpdate(const QString &value, CHIntent &agent);
    bool setSelfUpdateStatus(const QString &value, CHIntent &agent);
    bool setComponentName(const QString &value, CHIntent &agent);
    bool setUpdateManagerPid(const QString &value, CHIntent &agent);
    bool setVerify(const QString &value, CHIntent &agent);
    bool setRequestStatus(const QString &value, CHIntent &settings);
    bool setBaselineVersion(const QString &value, CHIntent &settings);
    bool setInstallStageOccurredMode(const QString &value, CHIntent &settings);
    bool setDirectDeploy(const QString &value, CHIntent &settings);
    bool setUpdateSubOperationAllowed(const QString &value, CHIntent &settings);

    // The MODE value setMode gets: "autostage" for a self-update's import on a Redfish controller
    // after an on-demand deploy, else the value.
    QString substitutedMode(const CRunState &run, const QString &value) const;

private:
    void applyParameter(CRunState &run, const CHIntent &parameter);
    void dispatch(CRunState &run, int index, const QString &value);
    bool dispatchAgent(CRunState &run, int index, const QString &value);
    bool dispatchSettings(CRunState &run, int index, const QString &value);
    void clearBaselineForQueuedUpdates(CRunState &run, const QString &value);
    void writeBack(CRunState &run);
    void markBaselineRequest();
    void runSideSteps(CRunState &run);
    void removePreviousStagingDirectory(const CRunState &run);
    void markAgentStagingDirectory(const QString &path);
    void setRequestor();
    void changeServiceMode(bool serviceMode, const QString &change, QString &text, bool &requested);
    QString stagingDirectoryRefusal(const QString &oldPath, const QString &newPath, const QString &state);

    bool checkStagingDirectory(const QString &state);
    bool checkNotStaging(const QString &state, const char *refusal);
    bool checkBaselineUri(const QString &value, const QString &state);
    bool checkEnableQueuedUpdates(const QString &state);
    bool refuse(const QString &message);

    // "true" or "false" in any case into the member, reported as True or False.
    bool setTrueFalse(const QString &value, const char *member, CHIntent &settings, QString &text);
    // "TRUE" in any case raises the member, any other value clears it; the line names the flag.
    bool setFlag(const QString &value, const char *member, const char *what, CHIntent &settings, QString &text);
    QString storedString(const char *ns, const char *key);

    HIntentList m_parameters;
    QSharedPointer<CCommandExecutor> m_registerStep;
    QSharedPointer<CCommandExecutor> m_deregisterStep;
    QSharedPointer<CCommandExecutor> m_backupExport;
    QString m_executablePath;
    bool m_importForm;
    bool m_selfUpdateSeen = false;
};

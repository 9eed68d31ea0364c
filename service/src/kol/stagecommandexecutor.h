// STAGE: the baseline's components into the staging directory; also the stage step of the deploys.
#pragma once

#include "app/commandexecutor.h"
#include "hintent/chintent.h"

#include <QDateTime>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <memory>

class CIsoMounter;
class CNVKOLAdapter;
class CSecurityUtilityLinux;
class CZEPAdapter;

class CStageCommandExecutor : public CCommandExecutor
{
public:
    // The clear-staging step and the signature checker are owned; the adapter and the metadata
    // interface are not.
    CStageCommandExecutor(bool runningAsService, bool silent, CZEPAdapter *adapter,
                          CVYNMetadataInterface *metadataInterface,
                          const QSharedPointer<CCommandExecutor> &clearStagingStep,
                          const QSharedPointer<CSecurityUtilityLinux> &securityUtility, bool bootEnvironment,
                          bool taskQueueMode);
    ~CStageCommandExecutor() override;

    int execute() override;
    // Whether the environment, the request state, the update manager and the mode let staging start.
    bool isCommandAllowed() override;

    // Records the final request state of a run: "Scheduled" in place of it while a schedule waits
    // (state is then changed), 71 to retry at the scheduled time, 111 with the components whose
    // dependencies failed, and the detail message unless detailNumber is kNoDetail. The console
    // line is shown once the state was written. messageNumber, or the state write's failure.
    int handleStageFailure(QString &state, const QString &message, int messageNumber, bool skipDependencyCheck,
                           int detailNumber, const QStringList &detailArgs,
                           const QString &additionalText = QString());

    CZEPAdapter *adapter() const { return m_adapter; }
    QSharedPointer<CCommandExecutor> clearStagingStep() const { return m_clearStagingStep; }
    QSharedPointer<CSecurityUtilityLinux> securityUtility() const { return m_securityUtility; }
    bool isBootEnvironment() const { return m_bootEnvironment; }
    bool isTaskQueueMode() const { return m_taskQueueMode; }

    // The self discovery components of the baseline database that lie in componentsDirectory, then the
    // directory's rpm and kpak files the database does not name, appended to components. 0 when at least
    // one of the two queries ran, 1 otherwise (components then unchanged). The process-wide connection
    // pool stays on databasePath.
    static int getSelfDiscoveryComponents(QStringList &components, const QString &databasePath,
                                          const QString &componentsDirectory);

    // The detail number that stands for no detail message; never written.
    static constexpr int kNoDetail = 112;
    // The stage's whole time budget on the stage timer.
    static constexpr int kStageBudgetMs = 7200000;

protected:
    // Whether twice the size of the matching files below source, plus 10^9 bytes, is free where
    // target lies; true when the free space cannot be read. False with required set otherwise.
    bool checkDiskSpace(const QString &source, const QStringList &nameFilters, const QString &target,
                        qint64 &required);
    // The update manager's files, its 64-bit programs, its hash lists and, debranded, its REST tool
    // into the staging directory. 0; 1 when a program copy failed; else what the recorded REST tool
    // failure returned.
    int copyKOLFiles(const QString &source, const QString &staging, bool debranded, const QStringList &kolFiles,
                     const QStringList &restFiles);
    // The remaining files and, debranded, the channel driver's tree. 0; 1 when the remaining files
    // failed; else what the recorded channel-driver failure returned.
    int copyRemainingKOLFiles(const QString &source, const QString &staging, bool debranded,
                              const QStringList &remainingFiles);
    // The candidate components of the image, the bundle XML and every "*_conf" folder into the
    // staging directory. Direct deploy takes the install set of the controller's Settings into
    // installSet. 34 copied, or no candidate and "Activated" recorded (activated then set); else what
    // the recorded failure returned.
    int copyComponents(const QString &source, const QString &staging, HIntentList &installSet,
                       const QStringList &selfDiscoveryComponents, bool directDeploy, bool debranded,
                       bool &activated);
    // Whether twice the size of the named files of source is free where target lies; true when the
    // free space cannot be read. False with required set otherwise.
    bool checkComponentsDiskSpace(const QString &source, const QStringList &names, const QString &target,
                                  qint64 &required);
    // The signature files of the named components (a name without ".rpm" selects itself) among the
    // listed entries of source into target; false when that copy failed.
    bool checkCompsigFiles(const QString &source, const QStringList &sourceEntries, const QString &target,
                           const QStringList &names);

    // Keeps a self update only for a VYN package newer than the running agent; otherwise withdraws
    // it: IsSelfUpdate false, the package deleted from staging and dropped from components. True
    // when it stands. selfUpdateKept is cleared when no name was given and none was found.
    bool checkSelfUpdateComponent(bool &selfUpdate, QString &vynComponentName, HIntentList &components,
                                  const QString &staging, bool &selfUpdateKept);
    // The first VYN package of components decides (its name into vynComponentName); false when none.
    bool findVynComponent(const HIntentList &components, const QString &staging, QString &vynComponentName);
    // Whether the file is a VYN package (isVyn, only ever set) newer than the running agent. A name
    // that is not a plain file name is no VYN package.
    bool isNewerVynComponent(const QString &staging, QString fileName, bool &isVyn);

    // The applicable components, their signature files and configuration folders copied from source,
    // then the bundle XML; the agent's own package kept or withdrawn. 0; 1 without the space for them
    // (nothing copied); 45 when a component or the bundle XML was not copied.
    int stageApplicableComponents(HIntentList &components, const QString &staging, const QString &source,
                                  QString &vynComponentName, bool &selfUpdate, bool &selfUpdateKept);
    // Whether twice the size of the components' files in source is free where target lies; true
    // when the free space cannot be read.
    bool checkApplicableComponentsDiskSpace(const QString &source, const HIntentList &components,
                                            const QString &target);
    // Removes the packages, signature files and "_conf" folders at the top of staging that no
    // applicable component names. 0, or 1 when a removal failed.
    int deleteInapplicableComponents(const QString &staging, const HIntentList &components);

    // The end of every run that got past admission: the image dismounted (or, offline after a
    // failure, the logs gathered), the update manager's logs kept when asked, and the audit log
    // flushed. The result, unchanged.
    int endRun(int result);

    bool m_hasFailedDependencies = false;
    HIntentList m_failedDependencyComponents;
    // Whether the staging directory holds a copy of the update manager to collect logs with, and
    // which build it is.
    bool m_updateManagerStaged = false;
    bool m_debranded = false;

    // Values of one run from the mount on.
    std::unique_ptr<CIsoMounter> m_mounter;
    std::unique_ptr<CNVKOLAdapter> m_kolAdapter;
    bool m_imageMounted = false;
    QString m_maskedUri;
    QString m_sourceDirectory;
    // The mount point the package folder was found at: no copy from the image reads outside it.
    QString m_imageRoot;
    QString m_stagingDirectory;
    bool m_selfDiscovery = false;
    QStringList m_selfDiscoveryComponents;
    QDateTime m_stageStart;
    QString m_bundleVersion;

private:
    int refuse();
    void prepareNamespaces();
    void normaliseRebootOptions();
    // Steps from the appliance's request to the state "Staging" and on.
    int stage();
    void removeDebugLogDirectory();
    int recordStaging();
    // The phases after "Staging": 0 to go on, else the run's result.
    int setUpUpdateManager();
    int mountBaseline();
    int mountOnline(const QString &uri, QStringList &mountPoints);
    void findSourceDirectory(const QStringList &mountPoints);
    // The root the copies from source stay inside: the mounted image, or source where none was mounted.
    QString imageRoot(const QString &source) const;
    void querySelfDiscovery();
    int checkImage();
    int copyUpdateManager();
    int verifyUpdateManager();
    int checkUpdateManagerVersion();
    // The failure of an update-manager copy: 45, or 55 once the stage's budget is spent.
    int failKOLCopy();
    // The candidates, the update manager's run and the outcome; the run's result.
    int stageComponents();
    int copyCandidateComponents(HIntentList &components, bool directDeploy, bool &ended);
    void removeSelfDiscoveryCopies();
    // A component verification that failed: "StageFailed" 80 and the staging directory cleared.
    int failComponentVerification();
    void clearAfterFailure(const char *success);
    void prepareInventoryRun();
    int runUpdateManager(HIntentList &components, bool directDeploy, bool &selfUpdate, QString &vynComponentName);
    int recordOutcome(HIntentList &components, bool directDeploy, bool &selfUpdate, QString &vynComponentName);
    int recordActivated();
    int recordStaged(int count, bool selfUpdate, bool selfUpdateKept, const QString &vynComponentName);
    int writeInventory(int result);
    void addStageMembers(CHIntent &inventory, const QDateTime &end);
    // detailsBeforeRun: the execution-details files there were before the update manager's run.
    int failRun(int runResult, const QStringList &detailsBeforeRun);
    // One applicable component with its signature files and configuration folder; false when the
    // component itself was not copied.
    bool stageComponent(const HSharedPtr &component, const QString &staging, const QString &source,
                        const QStringList &sourceEntries, QString &vynComponentName, bool &selfUpdate,
                        bool &selfUpdateKept, HIntentList &components, QStringList &staged);
    void releaseImage(int result);
    int copyCandidates(const QString &source, const QString &staging, const QStringList &patterns,
                       const QStringList &candidates, bool withSignatureFiles);
    int failStage(const QString &message, int messageNumber);
    int failStage(const QString &message, int messageNumber, int detailNumber, const QStringList &detailArgs);
    bool withinStageBudget() const;
    int clearForTaskQueue();
    void showInfo(const QString &message);
    void showError(const QString &message);

    CZEPAdapter *m_adapter;
    bool m_bootEnvironment;
    bool m_taskQueueMode;
    QSharedPointer<CCommandExecutor> m_clearStagingStep;
    QSharedPointer<CSecurityUtilityLinux> m_securityUtility;
};

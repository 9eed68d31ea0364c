// The executor factory against the simulator: the executor of every command index with the
// arguments it kept, its steps included; what the composites share; the verify writes.
#include "zepinterface_itest_support.h"

#include "consoleoutput.h"
#include "typeof.h"

#include "app/command.h"
#include "app/commandexecutorfactory.h"
#include "app/helpcommandexecutor.h"
#include "app/startcommandexecutor.h"
#include "app/stopcommandexecutor.h"
#include "app/versioncommandexecutor.h"
#include "config/addcertificatecommandexecutor.h"
#include "config/clearteskcredscommandexecutor.h"
#include "config/configurecommandexecutor.h"
#include "config/deletecertificatecommandexecutor.h"
#include "config/deregistercommandexecutor.h"
#include "config/exportconfigcommandexecutor.h"
#include "config/highsecurityofflinedeploycommandexecutor.h"
#include "config/importconfigcommandexecutor.h"
#include "config/importconfigfromkdpcommandexecutor.h"
#include "config/importkeyscommandexecutor.h"
#include "config/registercommandexecutor.h"
#include "config/registerprovidercommandexecutor.h"
#include "config/setcommandexecutor.h"
#include "deploy/clearstagingdirectorycommandexecutor.h"
#include "deploy/installcommandexecutor.h"
#include "deploy/installfinishcommandexecutor.h"
#include "deploy/isselfupdatecommandexecutor.h"
#include "deploy/rebootcommandexecutor.h"
#include "deploy/recovercommandexecutor.h"
#include "deploy/schedulecommandexecutor.h"
#include "deploy/statuscommandexecutor.h"
#include "hintent/cvyndata.h"
#include "kol/stagecommandexecutor.h"
#include "kol/verifycommandexecutor.h"
#include "platform/securityutilitylinux.h"
#include "state/jsonInterface.h"
#include "state/vynmetadatainterface.h"
#include "taskqueue/quarrinstatuscommandexecutor.h"
#include "taskqueue/teskqueuedupdateexecutor.h"

#include <QCoreApplication>

#include <set>

namespace {

using namespace interfacetest;
using ExecutorPtr = QSharedPointer<CCommandExecutor>;

// Flags are written as single digits so that a whole tree of executors can be compared as one line
// of text, and a wrong flag shows up at its position in the failure message.
QString bit(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// The factory's four flags.
struct Flags
{
    // The test rows fill this struct by position, in the order service, boot, silent, task queue;
    // create() hands the members to the factory in the same order. Reordering them would silently
    // change what {true, false, true, true} means.
    bool service;
    bool boot;
    bool silent;
    bool taskQueue;
};

// Expected descriptions, in the form describe() gives them.
struct Expect
{
    // Set by aggregate initialisation, as Expect{f}. The helpers below read it whenever a step is
    // expected to follow the factory's flags, and take a parameter where the value depends on the
    // command instead.
    Flags f;
    // Mirrors baseOf(): service digit, silent digit, then M for the fixture's own metadata
    // interface. The flags {true, false, true, true} give "1 1 M"; the boot flag is not part of it
    // because the executors that keep one show it among their own arguments.
    QString base() const { return bit(f.service) + " " + bit(f.silent) + " M"; }
    QString clear(bool step, bool taskQueue) const
    {
        // The task queue digit is a parameter because the stand-alone clear command is expected
        // with 0 even in task queue mode, while a clear step inside another executor is expected
        // to follow f.taskQueue.
        return "ClearStagingDirectory(" + base() + " " + bit(step) + " " + bit(taskQueue) + ")";
    }
    QString reboot(bool confirmation, bool taskQueue, bool allowed = true) const
    {
        // The digits are confirmation, task queue mode and reboot allowed. The last defaults to 1,
        // which holds for the rows that use this helper as long as the operation requestor is not
        // the administrator.
        return "Reboot(" + base() + " " + bit(confirmation) + " " + bit(taskQueue) + " " + bit(allowed) + ")";
    }
    QString stage(bool boot, bool taskQueue) const
    {
        // The nested clear step takes f.taskQueue, not the taskQueue argument. The two differ for
        // the stage step of a scheduled deploy in task queue mode: the stage itself shows 0 while
        // its clear step shows 1.
        return "Stage(" + base() + " A " + clear(true, f.taskQueue) + " sec " + bit(boot) + " " + bit(taskQueue) + ")";
    }
    QString registerStep(bool asStep) const
    {
        // One argument fills two digits, force and no start, because the rows need them equal:
        // both 0 for the register command itself, both 1 when registering is a step of a deploy.
        return "Register(" + base() + " mgr Start path " + bit(asStep) + " " + bit(asStep) + ")";
    }
    QString deregister(bool providerRemoval, bool lockFiles) const
    {
        // The stand-alone deregister command is expected with provider removal on; the same
        // executor as a step of verify or set is expected with it off. The last digit is lock file
        // removal.
        return "Deregister(" + base() + " mgr Stop A " + bit(providerRemoval) + " " + bit(lockFiles) + ")";
    }
    QString verify(bool step, bool force) const
    {
        // The deregister step inside carries 0 0 whatever the verify's own flags are, so a forced
        // verify differs from a plain one in its last digit alone.
        return "Verify(" + base() + " " + deregister(false, false) + " mgr " + bit(step) + " " + bit(force) + ")";
    }
    // Stage boot, reboot confirmation, register and verify as steps, reboot after deploy, deploy boot.
    QString install(bool stageBoot, bool confirmation, bool asStep, bool rebootAfter, bool deployBoot) const
    {
        // The order has to match what kept() prints for an install: stage, reboot, register and
        // verify steps, then the security utility and two flags. The stage step always gets 0 for
        // its own task queue digit, and asStep goes to both the register and the verify step.
        return "Install(" + base() + " A Z " + stage(stageBoot, false) + " " + reboot(confirmation, f.taskQueue) + " "
               + registerStep(asStep) + " " + verify(asStep, false) + " sec " + bit(rebootAfter) + " " + bit(deployBoot)
               + ")";
    }
    QString queued(const QString &rebootStep, bool allowed, bool boot, const QString &returnCode) const
    {
        // The reboot step comes in as ready text, since callers build it with reboot(). For the
        // flags {false, true, true, true} a plain deploy reads TESKQueuedUpdate(0 1 M A
        // ClearStagingDirectory(0 1 M 1 1) Reboot(0 1 M 0 1 1) sec 0 1 ''). The quotes keep an
        // empty return code visible.
        return "TESKQueuedUpdate(" + base() + " A " + clear(true, f.taskQueue) + " " + rebootStep + " sec "
               + bit(allowed) + " " + bit(boot) + " '" + returnCode + "')";
    }
    QString finish(bool asStep, const QString &returnCode, bool importFirst) const
    {
        // The nested install repeats the reboot, register and verify texts given before it,
        // because both composites hold the same steps. Text alone cannot prove that they are the
        // same objects; a later test compares the pointers.
        return "InstallFinish(" + base() + " A Z " + reboot(false, f.taskQueue) + " " + registerStep(asStep) + " "
               + verify(asStep, false) + " RegisterProvider(" + base() + ") "
               + install(false, false, asStep, true, false) + " '" + returnCode + "' " + bit(importFirst) + ")";
    }
    QString set(bool importForm) const
    {
        // The backup export is written out by hand because its silent digit is fixed at 1: the
        // backup is expected silent even when the set command around it is not. The 1 after M is
        // the skip flag for the self-update entry, the final 0 the always flag.
        return "Set(" + base() + " P " + registerStep(false) + " " + deregister(false, false) + " ExportConfig("
               + bit(f.service) + " 1 M 1 [FILENAME=$ROOT/opt/vyn/vital/backup_cfg.dat] 0) path " + bit(importForm)
               + ")";
    }
};

// Builds executors through the real factory and turns them into text with describe(), which is
// compared with the text an Expect builds independently. A "?" in a description marks a pointer
// that is null or not the fixture's own, so wiring mistakes show without extra assertions.
class FactoryTest : public ZepInterface
{
protected:
    static void SetUpTestSuite()
    {
        // These are static because QCoreApplication keeps references to argc and argv for its
        // whole life. The application object itself is needed so that applicationFilePath() has a
        // value for path() to compare with.
        static int argc = 1;
        static char name[] = "commandexecutor_factory_itest";
        static char *argv[] = {name, nullptr};
        static QCoreApplication application(argc, argv);
    }

    void SetUp() override
    {
        ZepInterface::SetUp();
        Json::Value own = jsonOf(CVYNData());
        // "unset" is a value the factory is never expected to write, so finding it later proves
        // that nothing was sent. It is seeded before makeInterface() so that the interface starts
        // from a controller that already holds it.
        own["Verify"] = "unset";
        seed(kRoot, own);
        makeInterface();
        // The JSON interface is given the adapter as a raw pointer, and the metadata interface
        // below gets zep and json the same way, so they have to be built in this order.
        json = std::make_unique<CJsonInterface>(false, false, adapter.get());
        metadata = std::make_unique<CVYNMetadataInterface>(zep.get(), json.get());
    }
    void TearDown() override
    {
        // Released in reverse order of construction: metadata was given raw pointers to json and
        // zep, json one to the adapter, and the base class takes down its own objects last.
        metadata.reset();
        json.reset();
        ZepInterface::TearDown();
    }

    // Parameters as the parser builds them: "name" or "name=value".
    HIntentList parametersOf(const QStringList &pieces)
    {
        HIntentList list;
        for (const QString &piece : pieces) {
            auto parameter = HSharedPtr::create();
            // The split is at the first '=': section 0 to 0 is the name, and section 1 onwards is
            // the value with any further '=' kept. "A=b=c" gives A and "b=c"; a bare "FORCE" gives
            // the name and an empty value.
            parameter->setString(QStringLiteral("parameter_name"), piece.section(QLatin1Char('='), 0, 0));
            parameter->setString(QStringLiteral("parameter_value"), piece.section(QLatin1Char('='), 1));
            parameter->setLongLong(QStringLiteral("parameter_index"), -1);
            list << parameter;
        }
        return list;
    }

    ExecutorPtr create(int index, const Flags &f, const QStringList &pieces = {}, bool installer = false)
    {
        // Kept in the fixture so that list() can recognise the command's own parameters and print
        // P for them. The next create() replaces it, so an executor should be described before
        // another one is built.
        passed = parametersOf(pieces);
        // The factory lives only until this method returns, so an executor that a test uses
        // afterwards has to hold whatever it needs by itself. It also means the factory adds
        // nothing to the reference counts examined later.
        CCommandExecutorFactory factory(metadata.get(), adapter.get(), zep.get(), f.service, f.boot, f.silent,
                                        f.taskQueue);
        ExecutorPtr executor;
        // A refusal is recorded as a failure but does not stop the test; the caller then gets the
        // null executor, which describe() renders as "null".
        EXPECT_TRUE(factory.createCommandExecutor(index, passed, executor, installer));
        return executor;
    }

    QString describe(const ExecutorPtr &executor) { return describe(executor.data()); }

    // The class and the kept arguments, steps described in place. Service managers and security
    // utilities seen are collected.
    QString describe(const CCommandExecutor *e)
    {
        // Has to come first: name() applies typeid to the object, which throws std::bad_typeid for
        // a null pointer.
        if (!e)
            return QStringLiteral("null");
        // These four kinds are reduced to a bare word with no base flags, so their service, silent
        // and metadata values are not compared. That is why a register step reads "mgr Start
        // path".
        if (dynamic_cast<const CHelpCommandExecutor *>(e))
            return QStringLiteral("Help");
        if (dynamic_cast<const CVersionCommandExecutor *>(e))
            return QStringLiteral("Version");
        if (dynamic_cast<const CStartCommandExecutor *>(e))
            return QStringLiteral("Start");
        if (dynamic_cast<const CStopCommandExecutor *>(e))
            return QStringLiteral("Stop");
        return described(e);
    }
    QString described(const CCommandExecutor *e)
    {
        // Each piece from kept() brings its own leading space, so an executor with nothing extra
        // to show closes directly after the base, as in "IsSelfUpdate(0 0 M)".
        return name(e) + "(" + baseOf(e) + kept(e) + ")";
    }

    QString baseOf(const CCommandExecutor *e) const
    {
        return bit(e->isRunningAsService()) + " " + bit(e->isSilent()) + " "
               + (e->metadataInterface() == metadata.get() ? "M" : "M?");
    }
    static QString name(const CCommandExecutor *e)
    {
        // typeid yields the dynamic class even through the base pointer. With GCC's and Clang's
        // usual ABI a class outside any namespace is its length and name:
        // "21CStageCommandExecutor" becomes "Stage", and "25CTESKQueuedUpdateExecutor" becomes
        // "TESKQueuedUpdate" because "Command" is optional in the second pattern.
        QString n = QString::fromLatin1(typeid(*e).name());
        n.remove(QRegularExpression(QStringLiteral("^\\d+C")));
        n.remove(QRegularExpression(QStringLiteral("(Command)?Executor$")));
        return n;
    }

    // Compares identity, not content: an executor given some other adapter would print "A?" and
    // fail the comparison.
    QString a(CZEPAdapter *p) const { return p == adapter.get() ? QStringLiteral(" A") : QStringLiteral(" A?"); }
    QString z(CZEPInterface *p) const { return p == zep.get() ? QStringLiteral(" Z") : QStringLiteral(" Z?"); }
    QString sec(const QSharedPointer<CSecurityUtilityLinux> &p)
    {
        // The fixture has no security utility of its own to compare with, so the text only tells
        // set from null. The address is collected instead; as this is a set, a utility shared by
        // several steps counts once. A null pointer would be counted as an entry too.
        utilities.insert(p.data());
        return p ? QStringLiteral(" sec") : QStringLiteral(" sec?");
    }
    QString mgr(const CNVToolsServiceManagerSharedPtr &p)
    {
        // Collected like the utilities: the size of the set after describing one command is the
        // number of distinct service managers its describable steps expose.
        managers.insert(p.get());
        return p ? QStringLiteral(" mgr") : QStringLiteral(" mgr?");
    }
    QString list(const HIntentList &parameters) const
    {
        // The command's own parameters collapse to P. Other lists, such as the file name the
        // factory makes up for the backup export, are spelled out, with the host root replaced by
        // $ROOT so that the expected text does not depend on where that root lies.
        if (parameters == passed)
            return QStringLiteral(" P");
        QStringList pieces;
        bool ok = false;
        for (const HSharedPtr &p : parameters)
            pieces << p->getString(QStringLiteral("parameter_name"), ok) + "="
                          + p->getString(QStringLiteral("parameter_value"), ok).replace(root.path(), "$ROOT");
        return " [" + pieces.join(',') + "]";
    }
    static QString path(const QString &p)
    {
        // The emptiness check matters because applicationFilePath() is itself empty when no
        // application object exists; without it an unset path would then pass as correct.
        return p == QCoreApplication::applicationFilePath() && !p.isEmpty() ? QStringLiteral(" path")
                                                                            : QStringLiteral(" path?");
    }
    // Closes the recursion: describe() calls kept(), which comes back here for each step, so a
    // composite is printed down to its innermost executors.
    QString step(const ExecutorPtr &p) { return " " + describe(p); }
    static QString flag(bool value) { return " " + bit(value); }
    static QString text(const QString &value) { return " '" + value + "'"; }

    QString kept(const CCommandExecutor *e)
    {
        // The accessor order in each branch is a contract with the matching Expect helper, because
        // the digits carry no labels. When an executor gains an argument, both sides have to
        // change together.
        if (auto *x = dynamic_cast<const CClearStagingDirectoryCommandExecutor *>(e))
            return flag(x->isInternalStep()) + flag(x->isTaskQueueMode());
        if (auto *x = dynamic_cast<const CRebootCommandExecutor *>(e))
            return flag(x->isConfirmation()) + flag(x->isTaskQueueMode()) + flag(x->isRebootAllowed());
        if (auto *x = dynamic_cast<const CStageCommandExecutor *>(e))
            return a(x->adapter()) + step(x->clearStagingStep()) + sec(x->securityUtility())
                   + flag(x->isBootEnvironment()) + flag(x->isTaskQueueMode());
        if (auto *x = dynamic_cast<const CVerifyCommandExecutor *>(e))
            return step(x->deregisterStep()) + mgr(x->serviceManager()) + flag(x->isDeployStep()) + flag(x->isForce());
        if (auto *x = dynamic_cast<const CRegisterCommandExecutor *>(e))
            return mgr(x->serviceManager()) + step(x->startStep()) + path(x->executablePath()) + flag(x->isForce())
                   + flag(x->isNoStart());
        if (auto *x = dynamic_cast<const CDeregisterCommandExecutor *>(e))
            return mgr(x->serviceManager()) + step(x->stopStep()) + a(x->adapter()) + flag(x->isProviderRemoval())
                   + flag(x->isLockFileRemoval());
        if (auto *x = dynamic_cast<const CInstallCommandExecutor *>(e))
            return a(x->adapter()) + z(x->zepInterface()) + step(x->stageStep()) + step(x->rebootStep())
                   + step(x->registerStep()) + step(x->verifyStep()) + sec(x->securityUtility())
                   + flag(x->isRebootAfterDeploy()) + flag(x->isBootEnvironment());
        if (auto *x = dynamic_cast<const CTESKQueuedUpdateExecutor *>(e))
            return a(x->adapter()) + step(x->clearStagingStep()) + step(x->rebootStep()) + sec(x->securityUtility())
                   + flag(x->isRebootAllowed()) + flag(x->isBootEnvironment()) + text(x->returnCodeText());
        if (auto *x = dynamic_cast<const CInstallFinishCommandExecutor *>(e))
            return a(x->adapter()) + z(x->zepInterface()) + step(x->rebootStep()) + step(x->registerStep())
                   + step(x->verifyStep()) + step(x->registerProviderStep()) + step(x->deploySequence())
                   + text(x->returnCodeText()) + flag(x->isImportFirst());
        if (auto *x = dynamic_cast<const CRecoverCommandExecutor *>(e))
            return a(x->adapter()) + step(x->finishSequence());
        if (auto *x = dynamic_cast<const CScheduleCommandExecutor *>(e))
            return step(x->stageStep()) + step(x->deploySequence()) + flag(x->isBootEnvironment());
        if (auto *x = dynamic_cast<const CStatusCommandExecutor *>(e))
            return flag(x->isBootEnvironment()) + flag(x->isServerSettings());
        if (auto *x = dynamic_cast<const CQuarrinStatusCommandExecutor *>(e))
            return flag(x->isBootEnvironment()) + flag(x->isServerSettings());
        if (auto *x = dynamic_cast<const CSetCommandExecutor *>(e))
            return list(x->parameters()) + step(x->registerStep()) + step(x->deregisterStep()) + step(x->backupExport())
                   + path(x->executablePath()) + flag(x->isImportForm());
        if (auto *x = dynamic_cast<const CImportConfigCommandExecutor *>(e))
            return list(x->parameters()) + step(x->setExecutor()) + flag(x->isImportEverything())
                   + flag(x->isBootEnvironment());
        if (auto *x = dynamic_cast<const CImportConfigFromKDPCommandExecutor *>(e))
            return a(x->adapter()) + z(x->zepInterface()) + list(x->parameters()) + step(x->setExecutor());
        if (auto *x = dynamic_cast<const CExportConfigCommandExecutor *>(e))
            return flag(x->isSkipSelfUpdateEntry()) + list(x->parameters()) + flag(x->isAlwaysSelfUpdateEntry());
        if (auto *x = dynamic_cast<const CImportKeysCommandExecutor *>(e))
            return z(x->zepInterface()) + sec(x->securityUtility()) + list(x->parameters());
        if (auto *x = dynamic_cast<const CConfigureCommandExecutor *>(e))
            return list(x->parameters()) + z(x->zepInterface()) + a(x->adapter()) + flag(x->isBootEnvironment())
                   + flag(x->isServerSettings());
        if (auto *x = dynamic_cast<const CHighSecurityOfflineDeployCommandExecutor *>(e))
            return flag(x->isBootEnvironment());
        if (auto *x = dynamic_cast<const CAddCertificateCommandExecutor *>(e))
            return a(x->adapter()) + list(x->parameters());
        if (auto *x = dynamic_cast<const CDeleteCertificateCommandExecutor *>(e))
            return a(x->adapter());
        // Reached by executors that have no branch above, such as the ones that clear the
        // credentials, register the provider or test for a self-update. A new executor class
        // without a branch also lands here, and its arguments would go uncompared.
        return QString();
    }

    // The verify member on the controller and in the local record.
    std::string controllerVerify() const { return service->resource(kRoot)["Verify"].asString(); }
    // Reads the host's own record, as opposed to controllerVerify(), which looks at the
    // simulator's resource. Having both lets a test tell a write to the controller alone from one
    // that also updates the record.
    QString localVerify() const { return json->getString(QStringLiteral("CVYNData"), QStringLiteral("Verify")); }
    void setLocal(const QString &member, const QString &value)
    {
        // A failed ASSERT in a helper returns from the helper only; the calling test runs on with
        // the old value and is still reported as failed.
        ASSERT_EQ(json->setString(QStringLiteral("CVYNData"), member, value, QString(), true), 0);
    }

    std::unique_ptr<CJsonInterface> json;
    std::unique_ptr<CVYNMetadataInterface> metadata;
    HIntentList passed;
    // Addresses for comparing identity, never dereferenced. They pile up over successive
    // describe() calls until a test clears them.
    std::set<const void *> managers;
    std::set<const void *> utilities;
};

// Service and boot take all four combinations. The last two sets turn on task queue mode, which
// sends the deploy commands of the table down their queued update branch.
const Flags kFlagSets[] = {
    {false, false, false, false},
    {true, true, false, false},
    {false, true, true, true},
    {true, false, true, true},
};

TEST_F(FactoryTest, EveryIndexBuildsItsExecutorWithTheArgumentsOfItsRow)
{
    struct Row
    {
        int index;
        QStringList parameters;
        // A function rather than a fixed string, because each row is checked under four flag sets
        // and some rows expect a different executor class depending on the task queue flag.
        std::function<QString(const Expect &)> expected;
    };
    // Positions in the parameter list matter and differ by command: activate drops its
    // confirmation for FORCE in first place but not for X followed by FORCE, whereas verify
    // accepts FORCE in second place. The rows with an extra X pin these differences.
    const Row rows[] = {
        {CommandHelp, {}, [](const Expect &) { return QString("Help"); }},
        {CommandStatus, {}, [](const Expect &x) { return "Status(" + x.base() + " " + bit(x.f.boot) + " 0)"; }},
        {CommandStatus,
         {"SERVERSETTINGS"},
         [](const Expect &x) { return "Status(" + x.base() + " " + bit(x.f.boot) + " 1)"; }},
        {CommandStage, {}, [](const Expect &x) { return x.stage(x.f.boot, x.f.taskQueue); }},
        {CommandDeploy,
         {"NOAUTOVERIFY"},
         [](const Expect &x) {
             // In task queue mode the queued update is expected not to reboot, although its reboot
             // step itself shows allowed. Otherwise the install asks for confirmation and does not
             // reboot after the deploy; the boot flag reaches both its stage step and the install.
             return x.f.taskQueue ? x.queued(x.reboot(false, true), false, x.f.boot, "")
                                  : x.install(x.f.boot, true, true, false, x.f.boot);
         }},
        {CommandDeploy,
         {"NOAUTOVERIFY", "OFFLINEHIGHSECURITY"},
         [](const Expect &x) { return "HighSecurityOfflineDeploy(" + x.base() + " " + bit(x.f.boot) + ")"; }},
        {CommandDeployReboot,
         {},
         [](const Expect &x) {
             // Differs from a plain deploy in three ways: the reboot is allowed or done after the
             // deploy, no confirmation is asked, and the boot flag is ignored, so 0 is expected
             // even when f.boot is set.
             return x.f.taskQueue ? x.queued(x.reboot(false, true), true, false, "")
                                  : x.install(false, false, true, true, false);
         }},
        {CommandSet, {"MODE=autostage"}, [](const Expect &x) { return x.set(false); }},
        {CommandImportConfig,
         {"FILENAME=/x.xml", "IMPORTEVERYTHING"},
         [](const Expect &x) {
             // P appears twice, for the import and for the set executor inside it, as both keep
             // the parameters of the command. The inner one is marked as the import form by its
             // last digit.
             return "ImportConfig(" + x.base() + " P " + x.set(true) + " 1 " + bit(x.f.boot) + ")";
         }},
        {CommandImportConfig,
         {"FILENAME=/x.xml"},
         [](const Expect &x) {
             return "ImportConfig(" + x.base() + " P " + x.set(true) + " 0 " + bit(x.f.boot) + ")";
         }},
        {CommandExportConfig,
         {"FILENAME=/x.xml"},
         [](const Expect &x) { return "ExportConfig(" + x.base() + " 0 P 0)"; }},
        {CommandRegister, {}, [](const Expect &x) { return x.registerStep(false); }},
        {CommandDeregister, {}, [](const Expect &x) { return x.deregister(true, false); }},
        {CommandClearStaging, {}, [](const Expect &x) { return x.clear(false, false); }},
        {CommandActivate, {}, [](const Expect &x) { return x.reboot(true, x.f.taskQueue); }},
        {CommandActivate, {"FORCE"}, [](const Expect &x) { return x.reboot(false, x.f.taskQueue); }},
        {CommandActivate, {"X", "FORCE"}, [](const Expect &x) { return x.reboot(true, x.f.taskQueue); }},
        {CommandStop, {}, [](const Expect &) { return QString("Stop"); }},
        {CommandStart, {}, [](const Expect &) { return QString("Start"); }},
        {CommandVersion, {"SHORT"}, [](const Expect &) { return QString("Version"); }},
        {CommandDeployFinish,
         {},
         [](const Expect &x) {
             // Without a return code parameter the code is expected to be "1", in either mode.
             return x.f.taskQueue ? x.queued(x.reboot(false, true), false, false, "1") : x.finish(true, "1", true);
         }},
        {CommandDeployFinish,
         {"VYNRETURNCODE= 3010 "},
         [](const Expect &x) {
             // The blanks around the value are trimmed: " 3010 " is kept as "3010".
             return x.f.taskQueue ? x.queued(x.reboot(false, true), false, false, "3010")
                                  : x.finish(true, "3010", true);
         }},
        {CommandVerify, {}, [](const Expect &x) { return x.verify(false, false); }},
        {CommandVerify, {"X", "FORCE"}, [](const Expect &x) { return x.verify(false, true); }},
        {CommandRecovery,
         {},
         [](const Expect &x) {
             // Recovery wraps the finish sequence but with its steps as in stand-alone use:
             // register and verify show 0 instead of 1, and the import does not come first.
             QString finish = x.finish(false, "1", false);
             return "Recover(" + x.base() + " A " + finish + ")";
         }},
        {CommandIsSelfUpdate, {}, [](const Expect &x) { return "IsSelfUpdate(" + x.base() + ")"; }},
        {CommandConfigure,
         {"X", "SERVERSETTINGS"},
         [](const Expect &x) { return "Configure(" + x.base() + " P Z A " + bit(x.f.boot) + " 1)"; }},
        {CommandScheduledDeploy,
         {"X"},
         [](const Expect &x) {
             // The scheduled run stays an install even in task queue mode; there is no queued
             // branch here. In that mode the flag still reaches the clear and reboot steps.
             return "Schedule(" + x.base() + " " + x.stage(x.f.boot, false) + " "
                    + x.install(x.f.boot, true, true, false, x.f.boot) + " " + bit(x.f.boot) + ")";
         }},
        {CommandImportKeys, {"X"}, [](const Expect &x) { return "ImportKeys(" + x.base() + " Z sec P)"; }},
        {CommandClearTeskCreds, {}, [](const Expect &x) { return "ClearTESKCreds(" + x.base() + ")"; }},
        {CommandAddCertificate, {"X"}, [](const Expect &x) { return "AddCertificate(" + x.base() + " A P)"; }},
        {CommandClearCertificate, {}, [](const Expect &x) { return "DeleteCertificate(" + x.base() + " A)"; }},
    };
    // With "OS Administrator" as the requestor, activate in task queue mode takes its reboot
    // permission from the update queue. Another requestor keeps that digit at 1, which is what
    // reboot() expects by default.
    setLocal(QStringLiteral("OperationRequestor"), QStringLiteral("NVMexar"));
    for (const Flags &f : kFlagSets) {
        for (const Row &r : rows) {
            SCOPED_TRACE(QStringLiteral("index %1 %2, flags %3%4%5%6")
                             .arg(r.index)
                             .arg(r.parameters.join(' '))
                             .arg(f.service)
                             .arg(f.boot)
                             .arg(f.silent)
                             .arg(f.taskQueue)
                             .toStdString());
            // The fixture's text comes first, the row's second. Both are converted to std::string
            // so that a failure prints them readably.
            EXPECT_EQ(describe(create(r.index, f, r.parameters)).toStdString(), r.expected(Expect{f}).toStdString());
        }
    }
}

TEST_F(FactoryTest, TheQueuedUpdateIsBuiltOnlyInTaskQueueMode)
{
    const Flags on{true, true, false, true};
    const Expect x{on};
    // The boot flag is on in this flag set, yet the queued update is expected with 0 for it, and
    // with rebooting not allowed.
    EXPECT_EQ(describe(create(CommandTeskQueuedUpdate, on)).toStdString(),
              x.queued(x.reboot(false, true), false, false, "").toStdString());
    // The parameter name is matched regardless of case, and tabs as well as blanks are trimmed
    // from the value, so "\t0 " is kept as "0".
    EXPECT_EQ(describe(create(CommandTeskQueuedUpdate, on, {"vynreturncode=\t0 "})).toStdString(),
              x.queued(x.reboot(false, true), false, false, "0").toStdString());

    CCommandExecutorFactory factory(metadata.get(), adapter.get(), zep.get(), true, false, false, false);
    // A real executor is put in the output argument beforehand so that the test can tell "left
    // alone" from "reset to null" when the factory refuses.
    const ExecutorPtr before = QSharedPointer<CClearTESKCredsCommandExecutor>::create(false, false, metadata.get());
    ExecutorPtr executor = before;
    EXPECT_FALSE(
        factory.createCommandExecutor(CommandTeskQueuedUpdate, parametersOf({"vynreturncode=0"}), executor, false));
    EXPECT_EQ(executor, before);
}

TEST_F(FactoryTest, IndicesWithoutACommandThrow)
{
    CCommandExecutorFactory factory(metadata.get(), adapter.get(), zep.get(), false, false, false, true);
    // An unknown index is an exception, unlike the queued update outside task queue mode, which
    // merely returns false. Callers therefore have to be ready for both kinds of refusal.
    for (int index : {0, 24, -1, 29}) {
        ExecutorPtr executor;
        EXPECT_EQ(thrownBy([&] { factory.createCommandExecutor(index, HIntentList(), executor, false); }),
                  QStringLiteral("Failed to initialize command execution object; unsupported command"))
            << index;
        EXPECT_FALSE(executor);
    }
}

TEST_F(FactoryTest, StatusFollowsTheLastDeterminedUpdateModeNotTheFlag)
{
    struct Row
    {
        std::vector<std::string> states;
        std::string messageId;
        int mode;
    };
    // The queue states and the last message id together decide the mode: "Completed" with a failed
    // message gives 87, with a completed message 89.
    const Row rows[] = {
        {{}, "TeskQueuedUpdateCompleted", 84},
        {{"Pending"}, "TeskQueuedUpdateCompleted", 86},
        {{"Completed"}, "TeskQueuedUpdateFailed", 87},
        {{"InProgress"}, "TeskQueuedUpdateCompleted", 88},
        {{"Completed"}, "TeskQueuedUpdateCompleted", 89},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.mode);
        seed(kSettings, settings(true, r.messageId));
        service->removeResource(kAppliance);
        queue->setStates(r.states);
        zep->invalidateNamespace(QStringLiteral("Settings"));
        // Has to run before the executors are created, since the factory's choice follows the mode
        // determined last. Asserting it here also shows that the seeded state really led to the
        // mode of the row.
        ASSERT_EQ(zep->checkUpdateMode(), r.mode);
        for (bool taskQueue : {false, true}) {
            const Flags f{false, true, false, taskQueue};
            const ExecutorPtr status = create(CommandStatus, f, {"serversettings"});
            // The expected class depends on the mode alone, although the loop switches the task
            // queue flag: 84 gives the ordinary status executor, the other four modes the queue's.
            EXPECT_EQ(typeOf(status) == typeid(CQuarrinStatusCommandExecutor), r.mode != 84);
            // The class name is cut off at the first bracket because it differs between the two
            // classes, while the arguments have to be the same. The final 1 shows that the
            // lower-case "serversettings" was understood.
            EXPECT_EQ(describe(status).section('(', 1), "0 0 M 1 1)");
        }
    }
}

TEST_F(FactoryTest, TheCompositesShareOneServiceManagerAndOneSecurityUtilityPerCommand)
{
    struct Row
    {
        int index;
        bool taskQueue;
        size_t managers;
        size_t utilities;
    };
    // In task queue mode a deploy has no register or verify step and so no service manager, which
    // is why those two rows expect 0 managers but still one utility.
    const Row rows[] = {
        {CommandStage, false, 0, 1},        {CommandDeploy, false, 1, 1},
        {CommandDeploy, true, 0, 1},        {CommandDeployReboot, false, 1, 1},
        {CommandDeployReboot, true, 0, 1},  {CommandSet, false, 1, 0},
        {CommandImportConfig, false, 1, 0}, {CommandImportConfigFromKdp, false, 1, 0},
        {CommandRegister, false, 1, 0},     {CommandDeregister, false, 1, 0},
        {CommandVerify, false, 1, 0},       {CommandDeployFinish, false, 1, 1},
        {CommandRecovery, false, 1, 1},     {CommandScheduledDeploy, false, 1, 1},
        {CommandImportKeys, false, 0, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.index);
        managers.clear();
        utilities.clear();
        // Held until the end of the loop body on purpose. If the first command were destroyed, its
        // manager's address could be reused by the second, and two objects would count as one.
        const ExecutorPtr first = create(r.index, {false, false, false, r.taskQueue});
        describe(first);
        EXPECT_EQ(managers.size(), r.managers);
        EXPECT_EQ(utilities.size(), r.utilities);
        const std::set<const void *> firstManagers = managers;
        const std::set<const void *> firstUtilities = utilities;
        // The sets are not cleared in between, so the doubled size shows that the second command
        // shares neither object with the first.
        describe(create(r.index, {false, false, false, r.taskQueue}));
        EXPECT_EQ(managers.size(), 2 * r.managers) << "a second command has its own";
        EXPECT_EQ(utilities.size(), 2 * r.utilities) << "a second command has its own";
    }
}

// START and STOP keep their manager to themselves: the holders are counted instead.
TEST_F(FactoryTest, TheStartAndStopStepsHoldTheServiceManagerOfTheirCommand)
{
    const auto registerOf = [](const ExecutorPtr &e) { return qSharedPointerDynamicCast<CRegisterCommandExecutor>(e); };
    struct Row
    {
        int index;
        std::function<CNVToolsServiceManagerSharedPtr(const ExecutorPtr &)> manager;
        // The number of executors that own the manager. Register has 2, itself and its start step;
        // verify has 3, with its deregister step and that one's stop step; set has 4, two each
        // from register and deregister; deploy has 5, two from register and three from verify.
        long holders;
    };
    const Row rows[] = {
        {CommandRegister, [&](const ExecutorPtr &e) { return registerOf(e)->serviceManager(); }, 2},
        {CommandDeregister,
         [](const ExecutorPtr &e) {
             return qSharedPointerDynamicCast<CDeregisterCommandExecutor>(e)->serviceManager();
         },
         2},
        {CommandVerify,
         [](const ExecutorPtr &e) { return qSharedPointerDynamicCast<CVerifyCommandExecutor>(e)->serviceManager(); },
         3},
        {CommandSet,
         [&](const ExecutorPtr &e) {
             return registerOf(qSharedPointerDynamicCast<CSetCommandExecutor>(e)->registerStep())->serviceManager();
         },
         4},
        {CommandDeploy,
         [&](const ExecutorPtr &e) {
             return registerOf(qSharedPointerDynamicCast<CInstallCommandExecutor>(e)->registerStep())->serviceManager();
         },
         5},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.index);
        const ExecutorPtr executor = create(r.index, {false, false, false, false});
        // One is taken off for the copy that the row's function returns by value. The factory is
        // already gone at this point, so what remains are the executors' own references.
        EXPECT_EQ(r.manager(executor).use_count() - 1, r.holders);
    }
}

TEST_F(FactoryTest, TheDeployFinishAndTheScheduledRunHoldTheStepsOfTheirDeployComposite)
{
    const Flags f{false, false, false, false};
    const auto finish = qSharedPointerDynamicCast<CInstallFinishCommandExecutor>(create(CommandDeployFinish, f));
    ASSERT_TRUE(finish);
    const auto deploy = qSharedPointerDynamicCast<CInstallCommandExecutor>(finish->deploySequence());
    ASSERT_TRUE(deploy);
    // Pointer equality, not equal text: two separately built reboot steps with the same flags
    // would have identical descriptions and pass the table test.
    EXPECT_EQ(finish->rebootStep(), deploy->rebootStep());
    EXPECT_EQ(finish->registerStep(), deploy->registerStep());
    EXPECT_EQ(finish->verifyStep(), deploy->verifyStep());

    const auto recover = qSharedPointerDynamicCast<CRecoverCommandExecutor>(create(CommandRecovery, f));
    ASSERT_TRUE(recover);
    const auto inner = qSharedPointerDynamicCast<CInstallFinishCommandExecutor>(recover->finishSequence());
    ASSERT_TRUE(inner);
    // The same sharing has to hold one level deeper, where recovery wraps a finish sequence that
    // in turn wraps the deploy.
    EXPECT_EQ(inner->rebootStep(),
              qSharedPointerDynamicCast<CInstallCommandExecutor>(inner->deploySequence())->rebootStep());

    const auto schedule = qSharedPointerDynamicCast<CScheduleCommandExecutor>(create(CommandScheduledDeploy, f, {"X"}));
    ASSERT_TRUE(schedule);
    EXPECT_EQ(schedule->stageStep(),
              qSharedPointerDynamicCast<CInstallCommandExecutor>(schedule->deploySequence())->stageStep());

    const auto stage = qSharedPointerDynamicCast<CStageCommandExecutor>(deploy->stageStep());
    ASSERT_TRUE(stage);
    // The stage step and the install around it work with one security utility, so the count of one
    // per command is not just the install's own.
    EXPECT_EQ(stage->securityUtility(), deploy->securityUtility());
}

TEST_F(FactoryTest, DeployWritesVerifyToTheControllerOnlyDeployRebootThroughTheMetadataInterface)
{
    struct Row
    {
        int index;
        QStringList parameters;
        std::string written; // "": nothing sent
        bool local;
        QString logged;
    };
    // Plain deploy finds noautoverify at any position, and writes nothing when the offline high
    // security parameter is present. Deploy with reboot accepts it in first place; after another
    // parameter nothing is written, not even autoVerify. The log wording differs too: the metadata
    // interface path reports the value in lower case.
    const Row rows[] = {
        {CommandDeploy, {}, "autoVerify", false, "successfully set verify field to autoVerify"},
        {CommandDeploy, {"X", "noautoverify"}, "noAutoVerify", false, "successfully set verify field to noAutoVerify"},
        {CommandDeploy, {"NOAUTOVERIFY", "offlinehighsecurity"}, "", false, ""},
        {CommandDeployReboot, {}, "autoVerify", true, "successfully set verify field to autoverify"},
        {CommandDeployReboot, {"NoAutoVerify"}, "noAutoVerify", true, "successfully set verify field to noautoverify"},
        {CommandDeployReboot, {"X", "noautoverify"}, "", false, ""},
    };
    for (const Row &r : rows) {
        for (bool taskQueue : {false, true}) {
            SCOPED_TRACE(
                QStringLiteral("%1 %2 %3").arg(r.index).arg(r.parameters.join(' ')).arg(taskQueue).toStdString());
            // Each pass needs a fresh controller and an empty log. The framework has already run
            // SetUp() for the test, so the pass starts by undoing it; the framework's final
            // TearDown() then matches the last SetUp() here.
            TearDown();
            SetUp();
            setLocal(QStringLiteral("Verify"), QStringLiteral("unset"));
            // Counted after the local record is prepared, so the difference belongs to the
            // create() call alone.
            const size_t patches = hits("PATCH", kRoot);
            // The executor is thrown away unexecuted: the verify field is written while the
            // factory builds the executor, so merely creating a deploy has an effect on the
            // controller.
            create(r.index, {false, false, false, taskQueue}, r.parameters);
            EXPECT_EQ(hits("PATCH", kRoot), patches + (r.written.empty() ? 0 : 1));
            EXPECT_EQ(controllerVerify(), r.written.empty() ? "unset" : r.written);
            EXPECT_EQ(localVerify().toStdString(), r.local ? r.written : "unset");
            EXPECT_EQ(log->messagesOf(CLogger::Info).filter(QStringLiteral("successfully set verify field")),
                      r.logged.isEmpty() ? QStringList() : QStringList{r.logged});
        }
    }
}

TEST_F(FactoryTest, ActivateAsksTheQueuedUpdateOnlyForTheAdministratorInTaskQueueMode)
{
    struct Row
    {
        const char *requestor;
        bool taskQueue;
        bool rebootAllowed;
    };
    // The requestor is compared regardless of case. Only the administrator in task queue mode is
    // refused here, as this test puts no pending item in the queue.
    const Row rows[] = {
        {"OS Administrator", false, true},
        {"os administrator", true, false},
        {"NVMexar", true, true},
        {"NVMexar", false, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.requestor) + (r.taskQueue ? " queued" : ""));
        setLocal(QStringLiteral("OperationRequestor"), QLatin1String(r.requestor));
        const auto reboot = qSharedPointerDynamicCast<CRebootCommandExecutor>(
            create(CommandActivate, {false, false, false, r.taskQueue}));
        ASSERT_TRUE(reboot);
        EXPECT_EQ(reboot->isRebootAllowed(), r.rebootAllowed);
    }
}

TEST_F(FactoryTest, ActivateInTaskQueueModeHandsOnTheQueuesAnswerAskedOnce)
{
    const char kItem[] = "/redfish/v1/UpdateService/UpdateTaskQueue/1/";
    setLocal(QStringLiteral("OperationRequestor"), QStringLiteral("OS Administrator"));
    Json::Value item;
    item["@odata.id"] = kItem;
    item["State"] = "Pending";
    // Together with the pending state this makes the item a firmware update waiting for a restart,
    // the case in which the queue's answer allows the reboot.
    item["UpdatableBy"].append("Uefi");
    service->putResource(item);
    queue->setStates({"Pending"});
    const auto reboot =
        qSharedPointerDynamicCast<CRebootCommandExecutor>(create(CommandActivate, {false, false, false, true}));
    ASSERT_TRUE(reboot);
    EXPECT_TRUE(reboot->isRebootAllowed()) << "a pending firmware item first in the queue";
    // Building the executor may cost one read of the item and no more; a second query would mean
    // the answer is fetched again instead of handed on.
    EXPECT_EQ(hits("GET", kItem), 1u);
}

TEST_F(FactoryTest, TheScheduledRunWritesAutoVerifyOnlyWithoutParametersAndRebootsInAutoDeployReboot)
{
    // A known starting value in the local record, so that the check after the first create() can
    // show that a parameter, here the meaningless X, keeps the verify field from being written.
    setLocal(QStringLiteral("Verify"), QStringLiteral("unset"));
    setLocal(QStringLiteral("Mode"), QStringLiteral("AutoDeployReboot"));
    const Flags f{true, false, false, false};
    auto schedule = qSharedPointerDynamicCast<CScheduleCommandExecutor>(create(CommandScheduledDeploy, f, {"X"}));
    ASSERT_TRUE(schedule);
    EXPECT_EQ(localVerify(), QStringLiteral("unset"));
    // The reboot after the deploy comes from the stored Mode, not from a parameter or flag, and is
    // already settled when the executor is created.
    EXPECT_TRUE(qSharedPointerDynamicCast<CInstallCommandExecutor>(schedule->deploySequence())->isRebootAfterDeploy());

    setLocal(QStringLiteral("Mode"), QStringLiteral("autodeploy"));
    schedule = qSharedPointerDynamicCast<CScheduleCommandExecutor>(create(CommandScheduledDeploy, f));
    // Without parameters the local record and the controller both change, as for a deploy with
    // reboot, and the lower-case log text is that of the same path.
    EXPECT_EQ(localVerify(), QStringLiteral("autoVerify"));
    EXPECT_EQ(controllerVerify(), "autoVerify");
    EXPECT_TRUE(log->contains(CLogger::Info, QStringLiteral("successfully set verify field to autoverify\n")));
    EXPECT_FALSE(qSharedPointerDynamicCast<CInstallCommandExecutor>(schedule->deploySequence())->isRebootAfterDeploy());
}

TEST_F(FactoryTest, VersionShortInAnyCaseShowsTheVersionAlone)
{
    for (const char *word : {"short", "SHORT", "Short"}) {
        const ExecutorPtr version = create(CommandVersion, {false, false, false, false}, {word});
        // The dot after the last digit belongs to the expected output; the comparison covers the
        // whole of standard output, so a banner or an extra line would fail it.
        EXPECT_EQ(standardOutputOf([&] { version->execute(); }), QByteArray("4.7.0.\n")) << word;
    }
    const ExecutorPtr version = create(CommandVersion, {false, false, false, false});
    EXPECT_NE(standardOutputOf([&] { version->execute(); }), QByteArray("4.7.0.\n"));
}

TEST_F(FactoryTest, TheBackupGoesToTheVitalDirectoryOnlyByItsExactNameElseBelowTheLogDirectory)
{
    struct Row
    {
        const char *name;
        bool logDirectory;
        QString path;
    };
    // The name is compared exactly: a different case is enough to send the file below tmp. Names
    // are appended unchanged, so a leading "../config/" stays in the path. The rows without the
    // log directory stand last because its removal lasts for the rest of the loop.
    const Row rows[] = {
        {"backup_cfg.dat", true, "/opt/vyn/vital/backup_cfg.dat"},
        {"Backup_Cfg.dat", true, "/opt/vyn/tmp/Backup_Cfg.dat"},
        {"backup_cfg_selfupdate.dat", true, "/opt/vyn/tmp/backup_cfg_selfupdate.dat"},
        {"../config/backup_cfg_installing.dat", true, "/opt/vyn/tmp/../config/backup_cfg_installing.dat"},
        {"backup_cfg_selfupdate.dat", false, "/opt/vyn/tmp/backup_cfg_selfupdate.dat"},
        {"backup_cfg.dat", false, "/opt/vyn/vital/backup_cfg.dat"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + (r.logDirectory ? "" : ", no log directory"));
        if (!r.logDirectory)
            QDir(root.path() + "/opt/vyn/tmp").removeRecursively();
        // Emptied so that the one-entry list made by the factory cannot be mistaken for the
        // command's own parameters and is printed in full.
        passed.clear();
        const ExecutorPtr backup = CCommandExecutorFactory::createBackupExportExecutor(
            true, true, QLatin1String(r.name), metadata.get(), false);
        EXPECT_EQ(describe(backup), "ExportConfig(1 1 M 1 [FILENAME=$ROOT" + r.path + "] 0)");
    }
    // Both directories are needed before the comparison: canonicalFilePath() returns an empty
    // string for a path that does not exist, and the loop above has removed tmp.
    QDir().mkpath(root.path() + "/opt/vyn/config");
    QDir().mkpath(root.path() + "/opt/vyn/tmp");
    EXPECT_EQ(QFileInfo(root.path() + "/opt/vyn/tmp/../config").canonicalFilePath(),
              QFileInfo(root.path() + "/opt/vyn/bin/../config").canonicalFilePath());
}

TEST_F(FactoryTest, ImportConfigFromKdpBuildsEveryExecutorSilent)
{
    for (int index : {CommandSet, CommandImportConfig, CommandImportConfigFromKdp}) {
        SCOPED_TRACE(index);
        const ExecutorPtr executor = create(index, {false, false, false, false}, {"FILENAME=/x.xml"});
        const QString description = describe(executor);
        const bool kdp = index == CommandImportConfigFromKdp;
        // A nested executor that is not silent leaves "0 0 M" somewhere in the text, so a single
        // search covers the outer executor and its described steps. For the KDP import the silent
        // flag passed in is false and silence is still expected throughout.
        EXPECT_EQ(description.contains(QLatin1String("0 0 M")), !kdp) << description.toStdString();
        if (index != CommandSet) {
            // Set is left out of the execution. The other two are really run: the ordinary import
            // has to print something, the KDP import nothing.
            EXPECT_EQ(standardOutputOf([&] { executor->execute(); }).isEmpty(), kdp);
        }
    }
}

TEST_F(FactoryTest, TheQueuedUpdateRunAsTheServiceShowsNothingAndItsGateRefusesOfflineMode)
{
    // Its gate refuses the settings' offline mode on this online host.
    const ExecutorPtr queued = create(CommandTeskQueuedUpdate, {true, false, false, true});
    int queuedResult = 0;
    // The silent flag is off here, so the empty output is tied to running as the service and not
    // to a request for silence. The result is taken out through the captured variable because the
    // helper returns the output.
    EXPECT_EQ(standardOutputOf([&] { queuedResult = queued->execute(); }), QByteArray());
    EXPECT_EQ(queuedResult, 15);
}

} // namespace

// Default members of every record class and common namespace object, their registration, and
// the class kept by clone and create.
#include "typeof.h"

#include "global/global.h"
#include "hintent/ccomponentinventory.h"
#include "hintent/cfaileddependencycomponents.h"
#include "hintent/cmxdata.h"
#include "hintent/cmxinstallschedule.h"
#include "hintent/cmxinstallstate.h"
#include "hintent/cnvtoolsdeployresultns.h"
#include "hintent/cnvtoolssysteminventoryns.h"
#include "hintent/coperatingsystemsettingsns.h"
#include "hintent/csysteminventory.h"
#include "hintent/ctasksettingsns.h"
#include "hintent/cteskinstallsetcomponent.h"
#include "hintent/ctesktaskqueuens.h"
#include "hintent/cvyndata.h"
#include "hintent/cvyninstallationoptions.h"
#include "hintent/cvynoptionalcomponents.h"
#include "hintent/cvynrebootoptions.h"
#include "hintent/cvynschedule.h"
#include "hintent/cvynsettingsdata.h"
#include "hintent/cvynteskdetails.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <functional>
#include <memory>
#include <typeinfo>

namespace {

// Compares every listed record class with the JSON text of its defaults, then checks its
// registration and what clone() and create() give back. One table of DefaultCase entries drives
// these three tests. The expected texts are constants, the larger ones put together from smaller
// ones by nested(), and both sides are parsed before comparing, so member order and spacing do not
// count. Separate tests cover the types of empty lists, the parents of nested records, and
// defaults that depend on the controller flag or on VYN_ROOT.
Json::Value parse(const std::string &text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // A parse failure is reported with the text and the parser's message but does not end the
    // test, so the comparison after it still runs on whatever value holds.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << errors;
    return value;
}

const char *const kRebootOptions = R"({"Action":"IfNeeded","DelaySeconds":60,"RebootMessage":"Rebooting this server"})";
const char *const kInstallationOptions =
    R"({"Downgrade":false,"FirmwareOnly":false,"Rewrite":false,"SoftwareOnly":false})";
const char *const kOptionalComponents = R"({"QDA":false,"SNMP":false,"WBEM":false})";
const char *const kSchedule =
    R"({"DateTime":"","Recurrence":0,"ScheduleType":"","ScheduleStatus":"","ScheduleOptions":""})";
// The line breaks in these raw strings fall between JSON tokens, where the parser skips them. A
// break inside a quoted value would become part of the text.
const char *const kInstallState = R"({"AdditionalMessageIDs":[],"InstallOrStageOccurredViaMode":"",
    "InstalledStateTimestamp":"","MessageID":"","State":"Uninitialized"})";
const char *const kInstallSchedule =
    R"({"DateTime":"","ScheduleOptions":"","ScheduleType":"","ScheduledDelayedDateTime":""})";
const char *const kComponentInventory = R"({"ComponentFile":"","ComponentName":"","ComponentType":"",
    "VersionInBaseline":"","InstalledVersion":"","PreviousInstalledVersion":"","RebootRequired":"",
    "DeploymentResult":""})";
const char *const kFailedDependency = R"({"ComponentFile":"","ComponentName":"","ComponentType":"",
    "VersionInBaseline":"","InstalledVersion":"","ReasonForFailedDependency":""})";

// Puts a JSON object in place of a marker: "Schedule":@S becomes "Schedule":{"DateTime":"", and so
// on. The marker stands without quotes, since the value is an object and not a text.
std::string nested(const std::string &text, const char *name, const char *value)
{
    std::string out(text);
    // Only the first occurrence is replaced, and it has to exist. Otherwise find() gives npos and
    // replace() throws std::out_of_range, which for these constants happens during static
    // initialisation, before a test can run.
    out.replace(out.find(name), std::string(name).size(), value);
    return out;
}

// Mode is autostage only while CGlobal::s_supportedController is true; with false the class starts
// as ondemand. The table tests therefore need the flag to be true when they run.
const std::string kVynData = R"({"ServiceState":"Disabled","ServiceVersion":"4.7.0.","Mode":"autostage",
    "PollingIntervalInMinutes":5,"OperationRequestor":"OS Administrator","StagingDirectory":"/opt/vyn/tmp/stagingdirectory",
    "IsSelfUpdate":false,"NVKOLPID":0,"LastBootUptime":"None","LastOperationTime":"None","Verify":"autoVerify",
    "SelfUpdateStatus":"None","VYNCompName":"","ID":"NVVYN","etag":"","isWriteSynced":true,
    "Capabilities":["BundleRuntimeUpdate"],"IsStagingPathValid":true})";

// The innermost call runs first, so the markers are filled in the order @I, @O, @R, @S.
const std::string kSettingsData =
    nested(nested(nested(nested(R"({"AdditionalBaseline":"None","IgnoreWarnings":false,"InstallationOptions":@I,
    "MessageID":"None","InstallOrStageOccurredViaMode":"None","OptionalComponents":@O,"RebootOptions":@R,
    "RebootAllowed":false,"RequestStatus":"Idle","SaveLogs":true,"TpmByPassFlag":true,"Schedule":@S,
    "OperationMode":"Online","UriBaseline":"None","StageRetryCount":2,"StageRetryDelay":600,"UriBaselineVersion":"",
    "InstallSet":[],"AdditionalMessageIDs":[],"DirectDeploy":false,"EnableTeskQueuedUpdates":true,
    "WaitTimeInSeconds":0,"UpdateSubOperationAllowed":"Ignore","etag":"","isWriteSynced":true})",
                                "@I", kInstallationOptions),
                         "@O", kOptionalComponents),
                  "@R", kRebootOptions),
           "@S", kSchedule);

const std::string kMxData = nested(nested(R"({"BaselineUri":"","EnableTeskQueuedUpdates":false,"InstallState":@A,
    "InstallSchedule":@B,"InstallType":"","etag":"","isWriteSynced":true})",
                                          "@A", kInstallState),
                                   "@B", kInstallSchedule);

// Both nested members are single objects and not arrays. That is how the class declares them, and
// a list is refused for ComponentInventory.
const std::string kSystemInventory = nested(nested(R"({"FailedDependencyComponents":@F,"ComponentInventory":@C,
    "IsInstallerSuccess":false,"hasFailedDependency":false,"HasOmittedComponents":false,"NodeStatus":"",
    "RebootRequiredAfterDeploy":false,"ComponentCount":0,"SoftwareAndDriverComponentCount":0,
    "FirmwareComponentCount":0})",
                                                   "@F", kFailedDependency),
                                            "@C", kComponentInventory);

// Only the ten declared members appear. The object also has five reserved ones, h_id among them,
// but toJsonText() does not write those, so none of the expected texts may list them.
const char *const kTeskDetails = R"({"teskname":"localtesk","passphrase":"","username":"","password":"",
    "certificatepath":"","privatekeypath":"","privatekeypassword":"","providertype":0,"vynversionDB":"4.7.0.",
    "isread":false})";

const char *const kInstallSetComponent = R"({"id":"","name":"","filename":"","sequence_name":"","waittime":0,
    "action":0,"version":"","installed_version":"","locked":false,"type":"","criticality":0,"updatableby":[],
    "size":0,"activates":0,"deviceGUID":"","targetGUIDs":[],"uri":""})";

// These two members also depend on the controller flag: with false the object starts without
// members.
const char *const kSystemInventoryNS =
    R"({"@odata.id":"/redfish/v1/Systems/1/nvvyn/systeminventory/","@odata.context":"/redfish/v1/$metadata#vyn.vyn/"})";

struct DefaultCase
{
    // Serves for the lookup by name and as the ending of the test's name, so it has to be unique
    // in the table and hold only characters that GoogleTest accepts there.
    const char *className;
    // A factory and not an object: the table is built before the tests run, while the defaults
    // have to be computed after SetUp() has changed the environment. The caller owns the result.
    std::function<CHIntent *()> make;
    std::string json;
    // Whether createInstance() finds the class by its name without the generic fallback.
    bool registered;
    // Whether the object carries the members for its database row, such as h_id.
    bool activeRecord;

    // GoogleTest finds this function through its argument type and prints the class name instead
    // of the raw bytes of the struct.
    friend void PrintTo(const DefaultCase &c, std::ostream *out) { *out << c.className; }
};

template <class T> std::function<CHIntent *()> maker()
{
    return [] { return new T; };
}

class RecordDefaults : public ::testing::TestWithParam<DefaultCase>
{
protected:
    void SetUp() override
    {
        // The staging directory's default follows the host root; these defaults are the host's own.
        const char *root = std::getenv("VYN_ROOT");
        // The value is copied into a string first, because the pointer from getenv() need not stay
        // valid after unsetenv(). A null pointer becomes an empty text.
        m_root = root ? root : "";
        ::unsetenv("VYN_ROOT");
    }
    void TearDown() override
    {
        // Runs even when an ASSERT has ended the test body, so later tests find the root again. If
        // none was set, the variable simply stays unset.
        if (!m_root.empty())
            ::setenv("VYN_ROOT", m_root.c_str(), 1);
    }
    std::string m_root;
};

TEST_P(RecordDefaults, DefaultObjectWritesTheDeclaredMembers)
{
    const DefaultCase &c = GetParam();
    std::unique_ptr<CHIntent> object(c.make());
    EXPECT_EQ(object->className(), c.className);
    EXPECT_EQ(parse(object->toJsonText().toStdString()), parse(c.json));
    EXPECT_EQ(object->isActiveRecord(), c.activeRecord);
    EXPECT_EQ(object->hasMember("h_id"), c.activeRecord);
}

TEST_P(RecordDefaults, RegistrationIsAsDeclared)
{
    const DefaultCase &c = GetParam();
    std::unique_ptr<CHIntent> object(c.make()); // links the class's unit
    EXPECT_EQ(CHIntent::isClassRegistered(c.className), c.registered);
    // With false as the second argument an unknown name gives null, so the pointer itself shows
    // whether the class is registered.
    HSharedPtr byName(CHIntent::createInstance(c.className, false));
    EXPECT_EQ(bool(byName), c.registered);
    if (byName) {
        EXPECT_EQ(typeOf(byName), typeOf(object));
        // An object made by name must have the same defaults as one made with new, not just the
        // same type.
        EXPECT_EQ(parse(byName->toJsonText().toStdString()), parse(c.json));
    }
    // With true an unknown name still gives an object: a plain CHIntent without members that
    // carries the requested class name.
    HSharedPtr generic(CHIntent::createInstance(c.className, true));
    ASSERT_TRUE(generic);
    EXPECT_EQ(generic->className(), c.className);
    if (!c.registered) {
        EXPECT_EQ(typeOf(generic), typeid(CHIntent));
        EXPECT_TRUE(generic->memberNames().isEmpty());
    }
}

TEST_P(RecordDefaults, CloneAndCreateKeepTheClass)
{
    const DefaultCase &c = GetParam();
    std::unique_ptr<CHIntent> object(c.make());
    // None of the classes declares Marker, so it is a reliable sign of the source's state: clone()
    // has to bring it along and create() must not.
    object->setString("Marker", "changed");
    std::unique_ptr<CHIntent> copy(object->clone());
    std::unique_ptr<CHIntent> fresh(object->create());
    EXPECT_EQ(typeOf(copy), typeOf(object));
    EXPECT_EQ(typeOf(fresh), typeOf(object));
    EXPECT_TRUE(copy->hasMember("Marker"));
    EXPECT_FALSE(fresh->hasMember("Marker"));
    // Compared after the source was changed, so a default shared between objects would show here.
    EXPECT_EQ(parse(fresh->toJsonText().toStdString()), parse(c.json));
}

// The two flags are independent. The three option classes of the settings are active records
// without a registration, and CTESKInstallSetComponent is the one class here that is registered
// without being an active record.
INSTANTIATE_TEST_SUITE_P(
    AllClasses, RecordDefaults,
    ::testing::Values(
        DefaultCase{"CVYNData", maker<CVYNData>(), kVynData, true, true},
        DefaultCase{"CVYNSettingsData", maker<CVYNSettingsData>(), kSettingsData, true, true},
        DefaultCase{"CVYNInstallationOptions", maker<CVYNInstallationOptions>(), kInstallationOptions, false, true},
        DefaultCase{"CVYNOptionalComponents", maker<CVYNOptionalComponents>(), kOptionalComponents, false, true},
        DefaultCase{"CVYNRebootOptions", maker<CVYNRebootOptions>(), kRebootOptions, false, true},
        DefaultCase{"CVYNSchedule", maker<CVYNSchedule>(), kSchedule, true, true},
        DefaultCase{"CMXData", maker<CMXData>(), kMxData, true, true},
        DefaultCase{"CMXInstallState", maker<CMXInstallState>(), kInstallState, true, true},
        DefaultCase{"CMXInstallSchedule", maker<CMXInstallSchedule>(), kInstallSchedule, true, true},
        DefaultCase{"CSystemInventory", maker<CSystemInventory>(), kSystemInventory, true, true},
        DefaultCase{"CComponentInventory", maker<CComponentInventory>(), kComponentInventory, true, true},
        DefaultCase{"CFailedDependencyComponents", maker<CFailedDependencyComponents>(), kFailedDependency, true,
                    true},
        DefaultCase{"CVYNTeskDetails", maker<CVYNTeskDetails>(), kTeskDetails, true, true},
        DefaultCase{"CTESKInstallSetComponent", maker<CTESKInstallSetComponent>(), kInstallSetComponent, true, false},
        DefaultCase{"CNVToolsDeployResultNS", maker<CNVToolsDeployResultNS>(), "{}", false, false},
        DefaultCase{"CNVToolsSystemInventoryNS", maker<CNVToolsSystemInventoryNS>(), kSystemInventoryNS, false,
                    false},
        DefaultCase{"COperatingSystemSettingsNS", maker<COperatingSystemSettingsNS>(), "{}", false, false},
        DefaultCase{"CTaskSettingsNS", maker<CTaskSettingsNS>(), "{}", false, false},
        DefaultCase{"CTESKTaskQueueNS", maker<CTESKTaskQueueNS>(), "{}", false, false}),
    [](const ::testing::TestParamInfo<DefaultCase> &info) { return std::string(info.param.className); });

// The JSON text cannot tell an empty object list from an empty text list: the member types can.
TEST(RecordDefaultTypes, EmptyListsHaveTheirDeclaredTypes)
{
    struct Case
    {
        std::function<CHIntent *()> make;
        const char *member;
        int type;
    };
    const Case cases[] = {
        {maker<CVYNSettingsData>(), "InstallSet", CHIntent::HIntentListType},
        {maker<CVYNSettingsData>(), "AdditionalMessageIDs", CHIntent::HIntentListType},
        {maker<CMXInstallState>(), "AdditionalMessageIDs", CHIntent::HIntentListType},
        {maker<CTESKInstallSetComponent>(), "updatableby", CHIntent::StringListType},
        {maker<CTESKInstallSetComponent>(), "targetGUIDs", CHIntent::StringListType},
    };
    for (const Case &c : cases) {
        std::unique_ptr<CHIntent> object(c.make());
        // The case has no name of its own, so the message takes the class name from the object to
        // tell which row failed.
        EXPECT_EQ(object->memberType(c.member), c.type) << object->className().toStdString() << " " << c.member;
        EXPECT_EQ(object->listSize(c.member), 0) << object->className().toStdString() << " " << c.member;
    }
}

// The flag as the platform check leaves it, restored afterwards.
class SupportedControllerFlag
{
public:
    // The initialiser list saves the flag before the body overwrites it. The flag is global to the
    // process, so leaving it changed would alter the defaults that other tests expect.
    explicit SupportedControllerFlag(bool value) : m_saved(CGlobal::s_supportedController)
    {
        CGlobal::s_supportedController = value;
    }
    ~SupportedControllerFlag() { CGlobal::s_supportedController = m_saved; }

private:
    bool m_saved;
};

TEST(RecordRuntimeDefaults, ModeFollowsTheSupportedControllerFlag)
{
    bool ok = false;
    {
        // The inner braces end this guard, so the flag is back at its earlier value before the
        // second guard saves it.
        SupportedControllerFlag flag(false);
        // Each line builds a new object, because the flag is read while the defaults are set; an
        // object made earlier would not show the change.
        EXPECT_EQ(CVYNData().getString("Mode", ok), "ondemand");
        EXPECT_TRUE(CNVToolsSystemInventoryNS().memberNames().isEmpty());
    }
    SupportedControllerFlag flag(true);
    EXPECT_EQ(CVYNData().getString("Mode", ok), "autostage");
    EXPECT_EQ(CNVToolsSystemInventoryNS().memberNames().size(), 2);
    // This asks the prototype kept for the class instead of an object made here, and expects the
    // same mode.
    EXPECT_EQ(CHIntent::findPrototype("CVYNData")->getString("Mode", ok), "autostage");
}

// A host path like every path a setting holds: the host root goes in front at each file operation, so
// that a root in the stored value would be put in front twice.
TEST(RecordRuntimeDefaults, StagingDirectoryLiesInTheHostLogDirectory)
{
    ::setenv("VYN_ROOT", "/srv/root", 1);
    bool ok = false;
    // If the stored value held the root, a file operation would end up at
    // /srv/root/srv/root/opt/vyn/tmp/stagingdirectory.
    EXPECT_EQ(CVYNData().getString("StagingDirectory", ok), "/opt/vyn/tmp/stagingdirectory");
    ::unsetenv("VYN_ROOT");
    EXPECT_EQ(CVYNData().getString("StagingDirectory", ok), "/opt/vyn/tmp/stagingdirectory");
}

TEST(RecordRuntimeDefaults, NestedRecordsKeepTheirClassesAndHolderInCopies)
{
    CVYNSettingsData settings;
    std::unique_ptr<CHIntent> copy(settings.clone());
    const struct {
        const char *member;
        // A reference, since std::type_info objects cannot be copied.
        const std::type_info &type;
    } cases[] = {{"InstallationOptions", typeid(CVYNInstallationOptions)},
                 {"OptionalComponents", typeid(CVYNOptionalComponents)},
                 {"RebootOptions", typeid(CVYNRebootOptions)},
                 {"Schedule", typeid(CVYNSchedule)}};
    bool ok = false;
    for (const auto &c : cases) {
        HSharedPtr original = settings.getHIntent(c.member);
        HSharedPtr cloned = copy->getHIntent(c.member);
        ASSERT_TRUE(original && cloned) << c.member;
        EXPECT_EQ(typeOf(cloned), c.type) << c.member;
        // Compares the pointers: the clone needs nested objects of its own, because a nested
        // record names a single parent and could not belong to both holders.
        EXPECT_NE(original, cloned) << c.member;
        EXPECT_EQ(original->parent(), &settings) << c.member;
        // The parent has to be the clone. If it still pointed to settings, the nested record would
        // refer to the wrong holder and could outlive it.
        EXPECT_EQ(cloned->parent(), copy.get()) << c.member;
        // Nothing has been saved here, so the copied record has no row id and holds -1.
        EXPECT_EQ(cloned->getLongLong("h_id", ok), -1) << c.member;
    }
}

} // namespace

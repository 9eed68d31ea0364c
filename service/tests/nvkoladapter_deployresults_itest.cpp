// The install-details file that a deployment leaves, read into the system inventory: the node
// results, the merge into the staged inventory, the fresh inventory of a direct deployment, and
// the component map.
#include "nvkoladapter_operations_support.h"

using namespace operationstest;

namespace {

// The two-argument arg fills both places in one pass, so a percent sign inside the inner text is
// left alone. Nothing is escaped, which is what lets calls nest: element("A", element("B", "x"))
// gives <A><B>x</B></A>.
QString element(const QString &tag, const QString &inner)
{
    return QString("<%1>%2</%1>").arg(tag, inner);
}

// An install-details entry; a null result code leaves ResultCode out.
QString component(const QString &fileName, bool success = true, const QString &returnCode = "Success",
                  const QString &installed = "2.0", const QString &resultCode = "0")
{
    // The file name goes into ComponentName and the readable name into ComponentDescription, while
    // the inventory keeps them as ComponentFileName and ComponentName. PreviousVersion stays
    // empty, which the tests expect to come back as NotInstalled.
    return element("Component", element("ComponentName", fileName) + element("ComponentDescription", fileName + " text")
                                    + element("InstalledVersion", installed) + element("PreviousVersion", "")
                                    + element("ResultCode", resultCode)
                                    + element("IsComponentSuccess", success ? "true" : "false")
                                    + element("ComponentReturnCode", returnCode) + element("ComponentSize", "120")
                                    + element("ComponentInstallTimeInSecs", "7") + element("ComponentStartTime", "t0")
                                    + element("ComponentEndTime", "t1"));
}

// The file's top level with its node return code (none when null) and component results.
QString details(const char *nodeReturnCode, const QString &components = QString(), bool withResults = true)
{
    // The flags are spelled true, True and 1 because the reader has to take each of them as true.
    // The count of 99 matches no list of components used here, so a test can tell a copied count
    // from a computed one.
    QString text = element("IsInstallerSuccess", "true") + element("HasOmittedComponents", "True")
                   + element("HasFailedDependencies", "1") + element("ComponentCount", "99");
    // A null pointer leaves the element out, whereas an empty string writes an empty element; the
    // status table has a row for each.
    if (nodeReturnCode)
        text += element("NodeReturnCode", nodeReturnCode);
    // Without results the ComponentResults element is absent; with results but no components it is
    // present and empty.
    if (withResults)
        text += element("ComponentResults", components);
    return "<?xml version=\"1.0\"?>\n" + element("InstallDetails", text);
}

// The found flag is dropped, so a test that must tell an empty member from an absent one also asks
// hasMember, as the direct deployment test does for ComponentType.
QString textOf(const HSharedPtr &object, const char *name)
{
    bool found = false;
    return object->getString(name, found);
}

// A staged record of that file name and type.
HSharedPtr staged(const QString &fileName, const QString &type = "Driver")
{
    // The name ends in "staged" where component() writes "text", and the installed version is 1.0
    // where component() defaults to 2.0. After a merge these differences show which side a value
    // came from.
    HSharedPtr item(new CHIntent());
    item->setString("ComponentFileName", fileName);
    item->setString("ComponentName", fileName + " staged");
    item->setString("ComponentType", type);
    item->setString("VersionInBaseline", "2.0");
    item->setString("InstalledVersion", "1.0");
    item->setString("RebootRequired", "No");
    return item;
}

// Each test puts an install-details file where the adapter looks for it, passes in an inventory of
// its own and then checks what the call changed in that inventory.
class DeployResults : public CKolOperationsTest
{
protected:
    // The flag selects which build's path is written. The default matches the adapters made here,
    // whose last constructor argument is true.
    void writeDetails(const QString &text, bool debranded = true) const
    {
        const QString path = CNVKOLAdapter::getInstallDetailsFilePath(debranded);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // ASSERT_TRUE needs a function that returns void, and a failed open leaves this helper
        // before anything is written. Truncate matters because tests write the file several times,
        // and a shorter text must not keep the tail of a longer one.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
    }
    // An adapter on the settings: letters as settings() takes them.
    CNVKOLAdapter &adapterWith(const std::string &letters, const std::string &requestor = "OS Administrator",
                               const std::string &ownComponent = "")
    {
        // The settings are in place before the adapter is built on them.
        settings(letters, requestor, kStagingSetting, ownComponent);
        // The assignment destroys the adapter of an earlier call, so a reference obtained from
        // that call must not be used afterwards. A test that changes the settings takes the new
        // reference.
        m_adapter = std::make_unique<CNVKOLAdapter>(m_staging, m_staging, &makeMetadata(), false, true);
        return *m_adapter;
    }
    // The counts come from the caller and are not derived from the items, so a test can give
    // counts that differ from the list and see whether they survive.
    static CNVToolsSystemInventoryNS stagedInventory(const HIntentList &items, int firmware, int softwareAndDriver)
    {
        CNVToolsSystemInventoryNS inventory;
        inventory.setHIntentList("ComponentInventory", items);
        inventory.setLongLong("FirmwareComponentCount", firmware);
        inventory.setLongLong("SoftwareAndDriverComponentCount", softwareAndDriver);
        inventory.setLongLong("ComponentCount", firmware + softwareAndDriver);
        return inventory;
    }
    static HIntentList itemsOf(const CHIntent &inventory)
    {
        bool found = false;
        return inventory.getHIntentList("ComponentInventory", found);
    }
};

// The node code alone drives the outcome here, since the files carry no component results.
TEST_F(DeployResults, TheNodeReturnCodeGivesTheStatusTheRebootFlagAndTheResult)
{
    struct Row
    {
        const char *code;
        const char *status;
        bool reboot;
        int result;
    };
    // Code 252 and the unknown codes share the result RunFailed, so NodeStatus is what separates
    // them. An unlisted number, a missing element, an empty one and a word that is no number all
    // end as Unknown.
    const Row rows[] = {
        {"0", "Success", false, RunSuccess},
        {"1", "SuccessRebootRequired", true, RunSuccessRebootRequired},
        {"3", "UptoDate", false, RunUpToDate},
        {"255", "GeneralFailure", false, RunGeneralFailure},
        {"-2", "BadParameter", false, RunBadParameter},
        {"253", "FailedToRunComponent", false, RunFailedToRunComponent},
        {"252", "CommandFailed", false, RunFailed},
        {"2", "Unknown", false, RunFailed},
        {nullptr, "Unknown", false, RunFailed},
        {"", "Unknown", false, RunFailed},
        {"zero", "Unknown", false, RunFailed},
    };
    // One adapter serves all rows, which works because each call reads the file again.
    CNVKOLAdapter &kol = adapterWith("");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.code ? row.code : "missing");
        writeDetails(details(row.code, QString(), false));
        // A new inventory for each row keeps the status and flags of the previous row from passing
        // for this one's.
        CNVToolsSystemInventoryNS results;
        EXPECT_EQ(kol.updateDeployResults(results), row.result);
        bool found = false;
        EXPECT_EQ(results.getString("NodeStatus", found), QString(row.status));
        EXPECT_EQ(results.getBool("RebootRequiredAfterDeploy", found), row.reboot);
        EXPECT_TRUE(results.getBool("IsInstallerSuccess", found));
        EXPECT_TRUE(results.getBool("HasOmittedComponents", found));
        EXPECT_EQ(results.getLongLong("ComponentCount", found), 99) << "copied; no component results";
        // The file does say 1 for this flag, but with these settings it is not carried over. The
        // direct deployment test expects it to be.
        EXPECT_FALSE(results.hasMember("HasFailedDependencies"));
    }
    EXPECT_TRUE(logged(
        CLogger::Info,
        QString("ComponentResults section is empty in file %1").arg(CNVKOLAdapter::getInstallDetailsFilePath(true))));
    EXPECT_TRUE(logged(CLogger::Info, "In CNVKOLAdapter::updateDeployResults():"));
}

// Three failures are tried in turn: no file, broken XML, and a good file at the other build's
// path.
TEST_F(DeployResults, AMissingOrUnreadableFileLeavesTheInventoryUntouched)
{
    CNVKOLAdapter &kol = adapterWith("");
    CNVToolsSystemInventoryNS results = stagedInventory({staged("a.kpak")}, 0, 1);
    // The JSON text captures the whole inventory, so one comparison later shows that neither
    // failure changed a member.
    const QString before = results.toJsonText();
    EXPECT_EQ(kol.updateDeployResults(results), RunFailed);
    const QString path = CNVKOLAdapter::getInstallDetailsFilePath(true);
    EXPECT_TRUE(logged(CLogger::Info, QString("The %1 file does not exists.\n").arg(path)));
    // InstallDetails is not closed, so the whole file is refused even though its node code of 0
    // comes before the break.
    writeDetails("<InstallDetails><NodeReturnCode>0</NodeReturnCode>");
    EXPECT_EQ(kol.updateDeployResults(results), RunFailed);
    EXPECT_TRUE(logged(CLogger::Info, QString("Error in reading the file %1\n").arg(path)));
    EXPECT_EQ(results.toJsonText(), before);
    // The broken file still lies at the adapter's own path, so a success here would mean that the
    // other build's file had been read.
    writeDetails(details("0", component("a.kpak")), false);
    EXPECT_EQ(kol.updateDeployResults(results), RunFailed) << "only the build's own file is read";
}

TEST_F(DeployResults, ADirectOrRelaykitDeploymentBuildsTheInventoryAfresh)
{
    // Either condition is enough by itself: the letter X with an ordinary requestor, or the
    // relaykit requestor with no letters.
    const std::pair<const char *, const char *> cases[] = {{"X", "OS Administrator"}, {"", "tesk relaykit"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second);
        CNVKOLAdapter &kol = adapterWith(c.first, c.second);
        writeDetails(details("1", component("one.kpak", true, "SuccessRebootRequired", "", "1")));
        // Two staged items with counts of 1 and 1 go in and must be gone afterwards. The total
        // becomes 1, the number of entries in the file, rather than the staged 2 or the file's 99.
        CNVToolsSystemInventoryNS results = stagedInventory({staged("a.kpak"), staged("b.kpak")}, 1, 1);
        EXPECT_EQ(kol.updateDeployResults(results), RunSuccessRebootRequired);
        bool found = false;
        EXPECT_EQ(results.getLongLong("ComponentCount", found), 1) << "the number of entries";
        EXPECT_EQ(results.getLongLong("FirmwareComponentCount", found), 0);
        EXPECT_EQ(results.getLongLong("SoftwareAndDriverComponentCount", found), 0);
        EXPECT_TRUE(results.getBool("HasFailedDependencies", found));
        EXPECT_FALSE(results.hasMember("FailedComponents"));
        const HIntentList items = itemsOf(results);
        ASSERT_EQ(items.size(), 1) << "one Component as a list of one";
        EXPECT_EQ(textOf(items[0], "ComponentFileName"), QString("one.kpak"));
        EXPECT_EQ(textOf(items[0], "ComponentName"), QString("one.kpak text"));
        // The entry has an empty installed and an empty previous version; both are turned into
        // NotInstalled.
        EXPECT_EQ(textOf(items[0], "InstalledVersion"), QString("NotInstalled"));
        EXPECT_EQ(textOf(items[0], "PreviousInstalledVersion"), QString("NotInstalled"));
        // The entry carries result code 1 as well as SuccessRebootRequired, so this check does not
        // show which of the two decides.
        EXPECT_EQ(textOf(items[0], "RebootRequired"), QString("Yes"));
        EXPECT_EQ(textOf(items[0], "DeploymentResult"), QString("SuccessRebootRequired"));
        // The file has no type or baseline version, yet the member must exist, with an empty
        // value.
        EXPECT_TRUE(items[0]->hasMember("ComponentType"));
        EXPECT_EQ(textOf(items[0], "ComponentType"), QString());
        EXPECT_EQ(textOf(items[0], "VersionInBaseline"), QString());
        // The file has these four values, but a fresh inventory leaves them out; a merge copies
        // them, as the next test shows.
        for (const char *member :
             {"ComponentSize", "ComponentInstallTimeInSecs", "ComponentStartTime", "ComponentEndTime"})
            EXPECT_FALSE(items[0]->hasMember(member)) << member;
    }
}

TEST_F(DeployResults, AMergeFillsTheStagedInventory)
{
    // The agent's own package is given in capitals while the staged record is in lower case. That
    // record is still recognised, so this comparison ignores case, unlike the matching of file
    // entries below.
    CNVKOLAdapter &kol = adapterWith("", "NVMexar", "VYN-4.7.1.rpm");
    // The a.kpak entry comes twice, first failed and then successful with 3.0, to show that the
    // later one wins. B.kpak differs from the staged b.kpak in case alone.
    writeDetails(details("0", component("a.kpak", false, "Failed", "") + component("unknown.kpak")
                                  + component("a.kpak", true, "Success", "3.0") + component("B.kpak")));
    CNVToolsSystemInventoryNS results =
        stagedInventory({staged("a.kpak", "Firmware"), staged("b.kpak"), staged("vyn-4.7.1.rpm", "Software")}, 2, 3);
    EXPECT_EQ(kol.updateDeployResults(results), RunSuccess);
    bool found = false;
    // The staged 2 + 3 = 5 stays, although the list has three items, the file four entries and its
    // ComponentCount says 99.
    EXPECT_EQ(results.getLongLong("ComponentCount", found), 5) << "the staged counts";
    EXPECT_EQ(results.getLongLong("FirmwareComponentCount", found), 2);
    EXPECT_FALSE(results.hasMember("HasFailedDependencies"));
    EXPECT_FALSE(results.hasMember("FailedComponents")) << "the later a.kpak entry counts";
    const HIntentList items = itemsOf(results);
    ASSERT_EQ(items.size(), 3) << "an entry not in the inventory is dropped";
    EXPECT_EQ(textOf(items[0], "DeploymentResult"), QString("Success"));
    EXPECT_EQ(textOf(items[0], "InstalledVersion"), QString("3.0"));
    EXPECT_EQ(textOf(items[0], "PreviousInstalledVersion"), QString("NotInstalled"));
    EXPECT_EQ(textOf(items[0], "ComponentSize"), QString("120"));
    EXPECT_EQ(textOf(items[0], "ComponentEndTime"), QString("t1"));
    // Name and type keep their staged values; the merge brings in versions, result, size and
    // times.
    EXPECT_EQ(textOf(items[0], "ComponentName"), QString("a.kpak staged"));
    EXPECT_EQ(textOf(items[0], "ComponentType"), QString("Firmware"));
    // With no matching entry the item is marked as not selected and keeps its installed version of
    // 1.0.
    EXPECT_EQ(textOf(items[1], "DeploymentResult"), QString("ComponentNotSelectedForDeploy")) << "names are exact";
    EXPECT_EQ(textOf(items[1], "InstalledVersion"), QString("1.0"));
    EXPECT_FALSE(items[2]->hasMember("DeploymentResult")) << "the agent's own component is left alone";
    EXPECT_TRUE(logged(CLogger::Info, "Component a.kpak IsComponentSuccess flag is 1"));

    // The second merge works on the inventory the first one left, so b.kpak goes from not selected
    // to failed.
    writeDetails(details("0", component("b.kpak", false, "Failed")));
    // The return value follows the node code of 0 even though a component failed; the failure
    // shows in FailedComponents, by file name.
    EXPECT_EQ(kol.updateDeployResults(results), RunSuccess);
    EXPECT_EQ(results.getStringList("FailedComponents", found), QStringList{"b.kpak"});
    EXPECT_TRUE(logged(CLogger::Info, "Component b.kpak IsComponentSuccess flag is 0"));

    // An inventory without a component list logs an error but does not change the return value. No
    // list is created, and the count reads 0 rather than the file's 99.
    CNVToolsSystemInventoryNS empty;
    EXPECT_EQ(kol.updateDeployResults(empty), RunSuccess);
    EXPECT_TRUE(logged(CLogger::Error, "Failed to read ComponentInventory from systeminventory"));
    EXPECT_FALSE(empty.hasMember("ComponentInventory"));
    EXPECT_EQ(empty.getLongLong("ComponentCount", found), 0);
    // ComponentResults has content here but no Component in it, which is logged as no components
    // found while node code 3 still gives RunUpToDate.
    writeDetails(details("3", element("Summary", "none")));
    EXPECT_EQ(kol.updateDeployResults(results), RunUpToDate);
    EXPECT_TRUE(logged(CLogger::Info,
                       QString("No components found in %1\n").arg(CNVKOLAdapter::getInstallDetailsFilePath(true))));
}

TEST_F(DeployResults, TheComponentMapAndTheOlderReaderThatConsultsIt)
{
    // The staging folder must exist before the map can be written into it; the last case of this
    // test uses a folder that was not made.
    const QString stage = root.make(kStagingSetting);
    CNVKOLAdapter &kol = adapterWith("X");
    const QString mapPath = stage + "/componentMapping.xml";
    CNVToolsSystemInventoryNS results;
    // The map is checked before any result is read, so its absence alone gives 1.
    EXPECT_EQ(kol.getDeploymentResults(results), 1);
    EXPECT_TRUE(logged(CLogger::Info, QString("Mapping file %1 does not exist").arg(mapPath)));

    // An empty list returns false but still leaves a file of no bytes. A size of 0 would also be
    // reported for a missing file, so the message about empty content below is what proves that it
    // exists.
    EXPECT_FALSE(kol.writeComponentMapping({}));
    EXPECT_EQ(QFileInfo(mapPath).size(), 0);
    EXPECT_EQ(kol.getDeploymentResults(results), 1);
    EXPECT_TRUE(logged(CLogger::Info, "Component map file content is empty"));

    // The callers' keys filename and name become ComponentFile and ComponentName in the map.
    HSharedPtr first(new CHIntent());
    first->setString("filename", "a.kpak");
    first->setString("name", "Driver A");
    HSharedPtr second(new CHIntent());
    second->setString("filename", "b.kpak");
    second->setString("name", "Driver B");
    EXPECT_TRUE(kol.writeComponentMapping({first, second}));
    // Reading the map back through CHIntent checks the XML itself: the root element's name becomes
    // the class name, and the repeated Component elements become a list.
    const HSharedPtr map = CHIntent::fromXmlFile(mapPath);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->className(), QString("ComponentMap"));
    bool found = false;
    const HIntentList entries = map->getHIntentList("Component", found);
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(textOf(entries[1], "ComponentFile"), QString("b.kpak"));
    EXPECT_EQ(textOf(entries[1], "ComponentName"), QString("Driver B"));

    // With the map in place the details file decides again. The letter X makes this a direct
    // deployment, so the inventory holds just the file's one entry.
    writeDetails(details("0", component("a.kpak")));
    EXPECT_EQ(kol.getDeploymentResults(results), RunSuccess);
    EXPECT_EQ(itemsOf(results).size(), 1);

    // The changed setting gets an adapter of its own. Its folder does not exist and is not created
    // by the call, so writing fails even with a valid entry.
    settings("", "OS Administrator", "/no/such/folder");
    CNVKOLAdapter missing(m_staging, m_staging, &makeMetadata(), false, true);
    EXPECT_FALSE(missing.writeComponentMapping({first}));
}

} // namespace

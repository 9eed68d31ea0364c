/*
 * Writes whole object trees with save, update and remove and checks the stored rows with the
 * sqlite3 tool, so what was written is not judged by the code that wrote it. To read a row back, a
 * test gives a new object the h_id and calls update(false); update(true) writes instead. Failures
 * are provoked by triggers, by rows deleted outside the objects and by interrupted scans. After a
 * failed write both sides must be as before: the tables, and the ids and timestamps in the
 * objects.
 */
#include "db_records.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The two member names differ only by an underscore, so any step that dropped it would mix up
// their columns or values.
DB_RECORD(CDbTwins, setString("ab", ""); setString("a_b", ""));

class DbRow : public DbRecords
{
protected:
    // A holder with a nested item and two listed items, each item holding a leaf.
    CDbHolder tree() const
    {
        // Values are chosen to be easily damaged: 1 shifted by 40 does not fit 32 bits, a third
        // needs full double precision as text, and one tag contains a blank.
        CDbHolder holder;
        holder.setString("Mode", "AutoDeploy");
        holder.setStringList("tags", {"a", "b c"});
        holder.setIntList("codes", {7, -1, 1LL << 40});
        holder.setDoubleList("ratios", {3.14159265, 0.1, 1.0 / 3});
        holder.setBoolList("flags", {true, false, true});
        const CDbItem detail = item("detail", 4, "detail-leaf");
        holder.setHIntent("detail", &detail);
        const CDbItem first = item("first", 1, "first-leaf");
        const CDbItem second = item("second", 2, "second-leaf");
        holder.appendToHIntentList("items", &first);
        holder.appendToHIntentList("items", &second);
        return holder;
    }

    // Rows of holders, items and leaves, then after the slash the link rows of holders and items.
    // One full tree reads "1 3 3 / 3 3": the detail and two listed items, with a leaf for each.
    QString counts() const
    {
        return QStringLiteral("%1 %2 %3 / %4 %5")
            .arg(rows("CDbHolder"))
            .arg(rows("CDbItem"))
            .arg(rows("CDbLeaf"))
            .arg(rows("CDbHolder_polymorphic"))
            .arg(rows("CDbItem_polymorphic"));
    }

    // Joins each item's name with its leaf's label, so a leaf attached to the wrong item is
    // noticed. Sorted, because the order of the list is not what the callers check. Each item must
    // have a leaf.
    static QStringList itemNames(const CHIntent &holder)
    {
        bool ok = false;
        QStringList names;
        for (const HSharedPtr &element : holder.getHIntentList("items", ok))
            names << element->getString("name", ok) + "/" + element->getHIntent("leaf")->getString("label", ok);
        names.sort();
        return names;
    }
};

TEST_F(DbRow, SavesTheWholeTreeWithItsLinks)
{
    CDbHolder holder = tree();
    const int id = holder.save(-1, "");
    ASSERT_GT(id, 0);
    EXPECT_EQ(hId(holder), id);
    EXPECT_EQ(counts(), "1 3 3 / 3 3");
    // A link row records the member it belongs to: the detail has its own name, while both list
    // elements share the name items.
    EXPECT_EQ(sql(QString("SELECT group_concat(child_name || ':' || child_type, ',') FROM (SELECT * FROM "
                          "CDbHolder_polymorphic WHERE parent_id = %1 ORDER BY child_name)")
                      .arg(id)),
              "detail:CDbItem,items:CDbItem,items:CDbItem");
    // DISTINCT reduces the three items to one line only if they all record the same holder.
    EXPECT_EQ(sql("SELECT DISTINCT attachable_type_h_STRING || ' ' || attachable_id_h_LONGLONG FROM CDbItem"),
              QString("CDbHolder %1").arg(id));
    // The join counts a leaf only when its recorded holder id is that of an existing item, so 3
    // means that no leaf was attached wrongly.
    EXPECT_EQ(sql("SELECT count(*) FROM CDbLeaf l JOIN CDbItem i ON l.attachable_id_h_LONGLONG = i.h_id_h_LONGLONG "
                  "WHERE l.attachable_type_h_STRING = 'CDbItem'"),
              "3");
    // Lists are kept in one text column with |$| between the elements, and bools are written as 1
    // and 0.
    EXPECT_EQ(sql("SELECT tags_h_STRINGLIST || ' ' || codes_h_INTLIST || ' ' || flags_h_BOOLLIST FROM CDbHolder"),
              "a|$|b c 7|$|-1|$|1099511627776 1|$|0|$|1");
    bool ok = false;
    // Saving fills in ids through the whole tree, down to the leaf of a list element. Later
    // updates depend on them to find the rows.
    EXPECT_GT(holder.getHIntentListItem("items", 1, ok)->getHIntent("leaf")->getInt("h_id", ok), 0);
    EXPECT_FALSE(holder.getString("created_at", ok).isEmpty());
}

TEST_F(DbRow, UpdateWritesChangesAndReconcilesTheLists)
{
    CDbHolder holder = tree();
    const int id = holder.save(-1, "");
    ASSERT_GT(id, 0);
    bool ok = false;
    // Must be read before the removal below, after which index 0 is the item named second.
    const int droppedId = hId(*holder.getHIntentListItem("items", 0, ok));
    holder.setString("Mode", "OnDemand");
    ASSERT_TRUE(holder.removeListItem("items", 0));
    // Changes a leaf two levels down, to show that an update of the holder reaches it.
    holder.getHIntentListItem("items", 0, ok)->getHIntent("leaf")->setString("label", "relabelled");
    const CDbItem third = item("third", 3, "third-leaf");
    holder.appendToHIntentList("items", &third);

    EXPECT_EQ(holder.update(true), id);
    // One item was dropped and one added, so the totals equal those before. The check of the
    // dropped id in the next step is what proves that its row is gone.
    EXPECT_EQ(counts(), "1 3 3 / 3 3");
    EXPECT_EQ(sql(QString("SELECT count(*) FROM CDbItem WHERE h_id_h_LONGLONG = %1").arg(droppedId)), "0");
    EXPECT_EQ(sql("SELECT Mode_h_STRING FROM CDbHolder"), "OnDemand");
    // The label first-leaf is missing from the list, so the dropped item's leaf went with it.
    EXPECT_EQ(sql("SELECT group_concat(label_h_STRING) FROM (SELECT label_h_STRING FROM CDbLeaf ORDER BY 1)"),
              "detail-leaf,relabelled,third-leaf");

    // Only the id is set. All other values in this object are defaults until update(false) reads
    // the row and its links.
    CDbHolder reloaded;
    reloaded.setLongLong("h_id", id);
    EXPECT_EQ(reloaded.update(false), id);
    EXPECT_EQ(reloaded.getString("Mode", ok), "OnDemand");
    EXPECT_EQ(reloaded.getStringList("tags", ok), QStringList({"a", "b c"}));
    EXPECT_EQ(reloaded.getIntList("codes", ok), IntList({7, -1, 1LL << 40}));
    EXPECT_EQ(reloaded.getDoubleList("ratios", ok), DoubleList({3.14159265, 0.1, 1.0 / 3}));
    EXPECT_EQ(reloaded.getBoolList("flags", ok), BoolList({true, false, true}));
    EXPECT_EQ(reloaded.getHIntent("detail")->getString("name", ok), "detail");
    EXPECT_EQ(reloaded.getHIntent("detail")->getHIntent("leaf")->getString("label", ok), "detail-leaf");
    EXPECT_EQ(itemNames(reloaded), QStringList({"second/relabelled", "third/third-leaf"}));
    // Loaded elements must point to the object they were loaded into.
    EXPECT_EQ(reloaded.getHIntentListItem("items", 0, ok)->parent(), &reloaded);
}

TEST_F(DbRow, RemoveDeletesTheTreeAndTheObjectCountsAsNew)
{
    CDbHolder holder = tree();
    const int id = holder.save(-1, "");
    ASSERT_GT(id, 0);
    EXPECT_TRUE(holder.remove());
    EXPECT_EQ(counts(), "0 0 0 / 0 0");
    bool ok = false;
    // Ids go back to -1 at all levels. Were one to remain, the save below would try to update a
    // deleted row instead of inserting a new one.
    EXPECT_EQ(hId(holder), -1);
    EXPECT_EQ(hId(*holder.getHIntent("detail")), -1);
    EXPECT_EQ(hId(*holder.getHIntentListItem("items", 1, ok)->getHIntent("leaf")), -1);
    // The new row gets a higher id than the deleted one, so an old id does not come to mean
    // another object.
    EXPECT_GT(holder.save(-1, ""), id);
    EXPECT_EQ(counts(), "1 3 3 / 3 3");
}

TEST_F(DbRow, RemovingAChildDeletesItsLinkFromTheHolder)
{
    CDbHolder holder = tree();
    ASSERT_GT(holder.save(-1, ""), 0);
    // Removing the detail alone takes its leaf, its own link and the holder's link to it: one less
    // in four of the five counts, with the holder row kept.
    EXPECT_TRUE(holder.getHIntent("detail")->remove());
    EXPECT_EQ(counts(), "1 2 2 / 2 2");
}

TEST_F(DbRow, SaveOfAStoredObjectUpdatesItsRow)
{
    CDbSettings settings;
    const int id = settings.save(-1, "");
    ASSERT_GT(id, 0);
    settings.setLongLong("PollingIntervalInMinutes", 30);
    // An object that already has an id is updated by save, which returns the same id. The table
    // still has one row, now with 30.
    EXPECT_EQ(settings.save(-1, ""), id);
    EXPECT_EQ(sql("SELECT count(*) || ' ' || max(PollingIntervalInMinutes_h_LONGLONG) FROM CDbSettings"), "1 30");
}

TEST_F(DbRow, UpdateOfANewObject)
{
    CDbSettings settings;
    // A new object has no row to read, so update(false) returns 0 and stores nothing. With true
    // the same call inserts it.
    EXPECT_EQ(settings.update(false), 0);
    EXPECT_EQ(rows("CDbSettings"), 0);
    const int id = settings.update(true);
    EXPECT_GT(id, 0);
    EXPECT_EQ(hId(settings), id);
    // Removing an object that was never saved succeeds and leaves the stored row alone.
    EXPECT_TRUE(CDbSettings().remove());
    EXPECT_EQ(rows("CDbSettings"), 1);
}

TEST_F(DbRow, AFailureMidSaveLeavesDatabaseAndObjectAsTheyWere)
{
    // The trigger refuses just one of the three leaves, so the rest of the tree can be written and
    // has to be undone with it.
    sql("CREATE TRIGGER boom BEFORE INSERT ON CDbLeaf WHEN NEW.label_h_STRING = 'second-leaf' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    CDbHolder holder = tree();
    std::string out = printedBy([&] { EXPECT_EQ(holder.save(-1, ""), 0); });
    // 19 is SQLite's code for a constraint failure, which RAISE(ABORT) produces; the word after it
    // is the trigger's own text.
    EXPECT_NE(out.find("CDbLeaf Error 19 :: refused\n"), std::string::npos) << out;
    EXPECT_EQ(counts(), "0 0 0 / 0 0");
    bool ok = false;
    // The objects are put back as well: ids, the creation time and the attachable type, even on
    // elements that are not the one refused.
    EXPECT_EQ(hId(holder), -1);
    EXPECT_EQ(holder.getString("created_at", ok), "");
    EXPECT_EQ(hId(*holder.getHIntent("detail")), -1);
    const HSharedPtr first = holder.getHIntentListItem("items", 0, ok);
    EXPECT_EQ(hId(*first), -1);
    EXPECT_EQ(first->getString("attachable_type", ok), "");
    EXPECT_EQ(hId(*first->getHIntent("leaf")), -1);

    sql("DROP TRIGGER boom");
    // The same object can be saved once the trigger is gone, which needs the ids to be back at -1.
    EXPECT_GT(holder.save(-1, ""), 0);
    EXPECT_EQ(counts(), "1 3 3 / 3 3");
}

TEST_F(DbRow, AFailedUpdateIsRolledBackWhole)
{
    CDbHolder holder = tree();
    ASSERT_GT(holder.save(-1, ""), 0);
    bool ok = false;
    const QString updatedAt = holder.getString("update_at", ok);
    // Stops updates of leaves but not inserts. The new third item could be stored; it is the
    // leaves already in the table that make the update fail.
    sql("CREATE TRIGGER boom BEFORE UPDATE ON CDbLeaf BEGIN SELECT RAISE(ABORT, 'refused'); END");
    holder.setString("Mode", "OnDemand");
    const CDbItem third = item("third", 3, "third-leaf");
    holder.appendToHIntentList("items", &third);
    printedBy([&] { EXPECT_EQ(holder.update(true), 0); });
    // The holder's own change is undone in the table along with the rest, and the added item
    // leaves no row behind.
    EXPECT_EQ(sql("SELECT Mode_h_STRING FROM CDbHolder"), "AutoDeploy");
    EXPECT_EQ(counts(), "1 3 3 / 3 3");
    EXPECT_EQ(holder.getString("update_at", ok), updatedAt);
    // The third item stays in the object's list but counts as unsaved, so another update can
    // insert it.
    EXPECT_EQ(hId(*holder.getHIntentListItem("items", 2, ok)), -1);
}

TEST_F(DbRow, AWriteToARowThatIsGoneFailsAndItsRemovalSucceeds)
{
    CDbSettings settings;
    const int id = settings.save(-1, "");
    ASSERT_GT(id, 0);
    // Deletes the row without the object knowing, which leaves it with an id that matches nothing.
    sql("DELETE FROM CDbSettings");
    // A write to a missing row is an error and does not insert it again. The object keeps its id,
    // so the caller can still see which row was meant.
    std::string out = printedBy([&] { EXPECT_EQ(settings.update(true), 0); });
    EXPECT_EQ(out, QString("CDbSettings Error 12 :: no row with h_id %1\n").arg(id).toStdString());
    EXPECT_EQ(hId(settings), id);
    // Removing a row that is already gone reaches the wanted state and counts as success. It also
    // resets the id, so the save that follows inserts.
    EXPECT_TRUE(settings.remove());
    EXPECT_EQ(hId(settings), -1);
    EXPECT_GT(settings.save(-1, ""), 0);
    EXPECT_EQ(rows("CDbSettings"), 1);
}

TEST_F(DbRow, AHolderWhoseChildrenWereRemovedSeparatelyIsRemoved)
{
    CDbHolder holder = tree();
    ASSERT_GT(holder.save(-1, ""), 0);
    // Takes the item rows only; their leaves and all link rows remain. The removal has to follow
    // the links past the missing items to bring every count to 0.
    sql("DELETE FROM CDbItem");
    EXPECT_TRUE(holder.remove());
    EXPECT_EQ(counts(), "0 0 0 / 0 0");
    EXPECT_EQ(hId(holder), -1);
}

TEST_F(DbRow, AListElementWhoseRowIsGoneIsStillReloaded)
{
    CDbHolder holder = tree();
    const int id = holder.save(-1, "");
    ASSERT_GT(id, 0);
    bool ok = false;
    const int gone = hId(*holder.getHIntentListItem("items", 0, ok));
    // The holder's link to this item stays, so the reload meets a link whose row is missing.
    sql(QString("DELETE FROM CDbItem WHERE h_id_h_LONGLONG = %1").arg(gone));
    CDbHolder reloaded;
    reloaded.setLongLong("h_id", id);
    EXPECT_EQ(reloaded.update(false), id);
    QList<int> ids;
    for (const HSharedPtr &element : reloaded.getHIntentList("items", ok))
        ids << hId(*element);
    // The missing row does not shorten the list or fail the reload: its element is there with the
    // id from the link.
    EXPECT_EQ(ids.size(), 2);
    EXPECT_TRUE(ids.contains(gone));
}

// The holder's links are read in a scan that fails after its first row: neither a reload nor a
// write goes on with the part read.
TEST_F(DbRow, ALinkScanThatFailsPartWayFailsTheReloadAndTheWrite)
{
    // Pairs a name for the failure messages with the operation to run, as both must react alike to
    // the broken scan.
    struct Case
    {
        const char *name;
        std::function<int(CDbHolder &)> run;
    };
    const Case cases[] = {
        {"reload", [](CDbHolder &holder) { return holder.update(false); }},
        {"write", [](CDbHolder &holder) { return holder.update(true); }},
    };
    for (const Case &c : cases) {
        CDbHolder holder = tree();
        ASSERT_GT(holder.save(-1, ""), 0);
        // Taken in each pass, because the trees add up: the second pass starts from two of them,
        // "2 6 6 / 6 6".
        const QString before = counts();
        // Made after the save, which would otherwise run on the watched connection and could use
        // up the one failure. The text is compared exactly, so its two blanks must be those of the
        // link query. Leaving the loop body ends the watching.
        CScanFailure failure(path, "FROM  CDbHolder_polymorphic");
        printedBy([&] { EXPECT_EQ(c.run(holder), 0) << c.name; });
        EXPECT_TRUE(failure.struck()) << c.name;
        EXPECT_EQ(counts(), before) << c.name;
    }
}

TEST_F(DbRow, ValuesAreStoredAsGiven)
{
    CDbTwins twins;
    twins.setString("ab", "plain");
    // This value would end a quoted text and start a new statement if it were pasted into the SQL.
    // It has to come back unchanged, and the other member must keep its own value.
    twins.setString("a_b", "'); DROP TABLE CDbTwins; --");
    const int id = twins.save(-1, "");
    ASSERT_GT(id, 0);
    CDbTwins reloaded;
    reloaded.setLongLong("h_id", id);
    ASSERT_EQ(reloaded.update(false), id);
    bool ok = false;
    EXPECT_EQ(reloaded.getString("ab", ok), "plain");
    EXPECT_EQ(reloaded.getString("a_b", ok), "'); DROP TABLE CDbTwins; --");
}

TEST_F(DbRow, ListTextsKeepTheirStoredLayout)
{
    CDbHolder holder;
    // A list with one empty string is stored as an empty text, and quote() makes it visible that
    // this is not NULL.
    holder.setStringList("tags", {""});
    holder.setDoubleList("ratios", {1e300, 123456789.125, 2.5e-8});
    const int id = holder.save(-1, "");
    ASSERT_GT(id, 0);
    EXPECT_EQ(sql("SELECT quote(tags_h_STRINGLIST) || ' ' || ratios_h_DOUBLELIST FROM CDbHolder"),
              "'' 1e+300|$|123456789.125|$|2.5e-08");
    // The column is set by hand, so the reload shows that reading splits at |$| whoever wrote the
    // text.
    sql("UPDATE CDbHolder SET tags_h_STRINGLIST = 'x|$|y'");
    CDbHolder reloaded;
    reloaded.setLongLong("h_id", id);
    ASSERT_EQ(reloaded.update(false), id);
    bool ok = false;
    EXPECT_EQ(reloaded.getStringList("tags", ok), QStringList({"x", "y"}));
    // The comparison is exact: very large and very small numbers must survive the way through
    // text.
    EXPECT_EQ(reloaded.getDoubleList("ratios", ok), DoubleList({1e300, 123456789.125, 2.5e-8}));
}

TEST_F(DbRow, AnEmptyNestedMemberIsStoredWithoutALink)
{
    CDbHolder holder;
    *holder.findMember("detail") = QVariant::fromValue(HSharedPtr());
    const int id = holder.save(-1, "");
    ASSERT_GT(id, 0);
    // An empty pointer becomes an empty text, not NULL, and no link row is written for it.
    EXPECT_EQ(sql("SELECT quote(detail_h_HINTENT) FROM CDbHolder"), "''");
    EXPECT_EQ(rows("CDbHolder_polymorphic"), 0);
    // Update and remove walk the same members and must also accept the empty one.
    EXPECT_EQ(holder.update(true), id);
    EXPECT_TRUE(holder.remove());
}

TEST_F(DbRow, SaveRefusesObjectsThatDoNotMatchTheirPrototype)
{
    CHIntent unknown("CUnknown");
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(unknown.save(-1, ""), 0); }),
              "Save failed : class CUnknown is not registered with CHIntent\n");

    // The class has no such member registered, so the save is refused and both member lists are
    // printed for comparison.
    CDbSettings extra;
    extra.setString("surplus", "");
    std::string out = printedBy([&] { EXPECT_EQ(extra.save(-1, ""), 0); });
    // A search backwards from position 0 can only match at the very start, so this checks how the
    // output begins.
    EXPECT_EQ(out.rfind("Save failed : Original registered members list:\n ", 0), 0u);
    EXPECT_NE(out.find(" \n Current saveing members list: \n "), std::string::npos);
    EXPECT_NE(out.find("surplus"), std::string::npos);

    CDbSettings retyped;
    // Takes the member out and adds it again with another type, which leaves the names equal and
    // only the type different.
    retyped.removeMember("Mode");
    retyped.setLongLong("Mode", 1);
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(retyped.save(-1, ""), 0); }),
              "Save failed : CDbSettings registered member Mode type is different from the saving member type\n");

    // The first element sets the class for the whole list. Index 0 is an item, so the leaf at
    // index 1 is refused.
    CDbHolder mixed;
    const CDbItem element = item("x", 1, "y");
    const CDbLeaf stray = leaf("z", 1);
    mixed.appendToHIntentList("items", &element);
    mixed.appendToHIntentList("items", &stray);
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(mixed.save(-1, ""), 0); }),
              "Save failed : HIntent array items has mismatched objects. Array start with = CDbItem got one CDbLeaf "
              "at index 1\n");
    // The checks run before anything is stored, so no refused object leaves a row.
    EXPECT_EQ(rows("CDbHolder") + rows("CDbSettings"), 0);
}

TEST_F(DbRow, ReloadRefusesLinksToUnknownOrUnsafeClasses)
{
    CDbHolder holder = tree();
    const int id = holder.save(-1, "");
    ASSERT_GT(id, 0);
    // Adds a fourth link to the holder whose class has no registration. The whole reload fails on
    // it with 0 instead of leaving the element out.
    sql(QString("INSERT INTO CDbHolder_polymorphic (parent_id, child_id, child_type, child_name) "
                "VALUES (%1, 99, 'CNotRegistered', 'items')")
            .arg(id));
    CDbHolder reloaded;
    reloaded.setLongLong("h_id", id);
    EXPECT_EQ(reloaded.update(false), 0);

    // A class name from a link is used as a table name, which SQL cannot take as a bound value. It
    // is therefore checked as a name first, and the text is printed, not run.
    sql("UPDATE CDbHolder_polymorphic SET child_type = 'CDbItem; DROP TABLE CDbLeaf' WHERE child_id = 99");
    std::string out = printedBy([&] { EXPECT_EQ(reloaded.update(false), 0); });
    EXPECT_EQ(out, "CDbHolder Error 1 :: invalid SQL name CDbItem; DROP TABLE CDbLeaf\n");
    // Removal follows the same links and fails too. Nothing is deleted: the counts show the full
    // tree plus the added link, and the object keeps its id.
    printedBy([&] { EXPECT_FALSE(holder.remove()); });
    EXPECT_EQ(counts(), "1 3 3 / 4 3");
    EXPECT_EQ(hId(holder), id);
}

TEST_F(DbRow, AHolderGivenToSaveIsRecorded)
{
    CDbSettings settings;
    // The holder is recorded as given. No CDbHolder row with id 42 exists here, and the save does
    // not ask for one.
    const int id = settings.save(42, "CDbHolder");
    ASSERT_GT(id, 0);
    EXPECT_EQ(sql("SELECT attachable_type_h_STRING || ' ' || attachable_id_h_LONGLONG FROM CDbSettings"),
              "CDbHolder 42");
}

} // namespace

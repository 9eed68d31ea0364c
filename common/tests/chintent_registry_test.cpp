/*
 * Checks the process-wide registry that maps class names to prototype objects and creates
 * instances from them. A CHIntentRegistrar adds a class under a name, findPrototype returns the
 * shared prototype and createInstance a new object. Registrations outlast the test that made them,
 * so tests reusing a name rely on the first one winning. The last test starts a new process to see
 * what registration does to text streams.
 */
#include "typeof.h"

#include "hintent/chintent.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QTextStream>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class CRegistryRecord : public CHIntentInheritor
{
public:
    explicit CRegistryRecord(qlonglong version = 1) : CHIntentInheritor(QStringLiteral("CRegistryRecord"))
    {
        setLongLong("version", version);
        setString("state", "Idle");
        enableActiveRecord();
    }
    CHIntent *clone() const override { return new CRegistryRecord(*this); }
    CHIntent *create() const override { return new CRegistryRecord(); }
};

// Differs from its base only in version 2, which shows which of two registrations is in effect.
class CSecondVersion : public CRegistryRecord
{
public:
    CSecondVersion() : CRegistryRecord(2) {}
    CHIntent *clone() const override { return new CSecondVersion(*this); }
    CHIntent *create() const override { return new CSecondVersion(); }
};

} // namespace

TEST(Registry, FirstRegistrationOfANameWins)
{
    CHIntentRegistrar<CRegistryRecord> first(QStringLiteral("CRegistryRecord"));
    HSharedPtr prototype = CHIntent::findPrototype("CRegistryRecord");
    // The same name with another class: the registration is ignored, and the prototype stays the
    // same object with version 1.
    CHIntentRegistrar<CSecondVersion> second(QStringLiteral("CRegistryRecord"));

    ASSERT_TRUE(prototype);
    EXPECT_EQ(CHIntent::findPrototype("CRegistryRecord"), prototype);
    bool ok;
    EXPECT_EQ(prototype->getLongLong("version", ok), 1);
    EXPECT_TRUE(CHIntent::isClassRegistered("CRegistryRecord"));
    EXPECT_TRUE(CHIntent::registeredClassNames().contains("CRegistryRecord"));
}

TEST(Registry, CreateInstanceRunsTheClassConstructor)
{
    CHIntentRegistrar<CRegistryRecord> registrar(QStringLiteral("CRegistryRecord"));
    // The caller owns the returned raw pointer, so it goes straight into a shared pointer.
    HSharedPtr a(CHIntent::createInstance("CRegistryRecord", false));
    HSharedPtr b(CHIntent::createInstance("CRegistryRecord", false));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_NE(dynamic_cast<CRegistryRecord *>(a.data()), nullptr);
    EXPECT_EQ(a->className(), "CRegistryRecord");
    EXPECT_TRUE(a->isActiveRecord());
    bool ok;
    EXPECT_EQ(a->getString("state", ok), "Idle");

    // Neither the prototype nor another instance may share state with this one.
    a->setString("state", "Staged");
    EXPECT_EQ(CHIntent::findPrototype("CRegistryRecord")->getString("state", ok), "Idle");
    EXPECT_EQ(b->getString("state", ok), "Idle");
}

TEST(Registry, UnregisteredNamesAreGenericOrNothing)
{
    EXPECT_FALSE(CHIntent::isClassRegistered("Unknown"));
    EXPECT_TRUE(CHIntent::findPrototype("Unknown").isNull());
    // The second argument decides what an unknown name gives: null for false, a plain CHIntent
    // carrying that name for true.
    EXPECT_EQ(CHIntent::createInstance("Unknown", false), nullptr);
    HSharedPtr generic(CHIntent::createInstance("Unknown", true));
    ASSERT_TRUE(generic);
    EXPECT_EQ(typeOf(generic), typeid(CHIntent));
    EXPECT_EQ(generic->className(), "Unknown");
    EXPECT_TRUE(generic->memberNames().isEmpty());
}

// The record classes register before main, so a fresh process writes its text streams as UTF-8
// (the first registration sets the locale codec), here under the C locale of a service.
TEST(RegistryDeathTest, RegisteredClassesMakeTextStreamsUtf8)
{
    // This style runs the test binary anew for the child, so static registration happens again
    // with LC_ALL already set to C.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("LC_ALL", "C", 1);
    // The exit code tells the outcomes apart: 3 for a class that is not registered, 2 for a file
    // that cannot be opened, 1 for wrong bytes and 0 for UTF-8.
    EXPECT_EXIT(
        {
            if (!CHIntent::isClassRegistered(QStringLiteral("CVYNData")))
                std::exit(3);
            QTemporaryDir dir;
            const QString path = dir.filePath("text");
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
                std::exit(2);
            QTextStream(&file) << QString::fromUtf8("caf\xc3\xa9");
            file.close();
            file.open(QIODevice::ReadOnly);
            const bool utf8 = file.readAll() == QByteArray("caf\xc3\xa9");
            file.close();
            dir.remove(); // std::exit skips the destructor
            std::exit(utf8 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("LC_ALL");
}

/*
 * Maps class names to prototype objects so that an object can be made from a name alone.
 * registerClass() fills one table shared by the whole process, and createInstance() looks a
 * prototype up there and has it create the object. Until the first registration the table does not
 * exist, and lookups answer null, false or an empty list.
 */
#include "hintent/chintent.h"

#include <QDebug>
#include <QTextCodec>

namespace {

// Created by the first registration and never destroyed: prototypes stay until the process ends.
QHash<QString, HSharedPtr> *s_registry = nullptr;

} // namespace

void CHIntent::registerClass(const QString &className, const HSharedPtr &prototype)
{
    if (!s_registry) {
        s_registry = new QHash<QString, HSharedPtr>;
        registerValueTypes();
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    }
    // The first prototype registered under a name stays; a later one for the same name is ignored.
    if (!s_registry->contains(className))
        s_registry->insert(className, prototype);
}

CHIntent *CHIntent::createInstance(const QString &className, bool generic)
{
    HSharedPtr prototype = findPrototype(className);
    // An unknown name yields a plain CHIntent carrying it, or null when generic is false.
    if (!prototype)
        return generic ? new CHIntent(className) : nullptr;
    CHIntent *object = prototype->create();
    object->setClassName(className);
    return object;
}

HSharedPtr CHIntent::findPrototype(const QString &className)
{
    return s_registry ? s_registry->value(className) : HSharedPtr();
}

bool CHIntent::isClassRegistered(const QString &className)
{
    return s_registry && s_registry->contains(className);
}

QStringList CHIntent::registeredClassNames()
{
    return s_registry ? s_registry->keys() : QStringList();
}

void CHIntent::dumpRegisteredClasses()
{
    if (!s_registry)
        return;
    for (auto it = s_registry->constBegin(); it != s_registry->constEnd(); ++it)
        qDebug() << it.key() << "=" << it.value()->className();
}

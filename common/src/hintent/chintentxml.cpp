/*
 * Turns object trees into XML text and back, in three forms. The attribute form names elements
 * after members and carries no types, so its values come back as strings; the typed form writes
 * each object's class and each member's type; the plain form is read but not written here, and
 * takes its types from the class an element names. Writing first walks the tree for text that XML
 * cannot carry, then writes recursively into a size-limited buffer. Reading is recursive too: each
 * function starts on a start tag and must stop on the matching end tag, while a shared error flag
 * and a depth count pass down through the calls.
 */
#include "hintent/chintent.h"

#include "global/global.h"
#include "logger/logger.h"

#include <QBuffer>
#include <QFile>
#include <QLocale>
#include <QVector>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>

namespace {

// Nesting beyond this is refused as unreadable, so that no input exhausts the stack.
const int kMaxDepth = 1000;

// Marks members that stand for XML attributes and for the text beside them. In the attribute form,
// an element a with attribute x of 1 and text hi becomes an object with the members x__attr = 1
// and a__value = hi.
const QLatin1String kAttrMark("__attr");
const QLatin1String kValueMark("__value");
const QLatin1String kTypedElement("CHIntent");
const QLatin1String kMemberElement("Member");

// Attribute keeps attributes and joins all text runs of an element; Plain ignores attributes,
// keeps the last text run and converts text to the type of the parent's member.
enum class Form { Attribute, Plain };

// The shortest text that reads back to the same double.
QString doubleText(double value) { return QString::number(value, 'g', QLocale::FloatingPointShortest); }

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

QString scalarText(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Double: return doubleText(value.toDouble());
    case QMetaType::Bool: return boolText(value.toBool());
    default: return value.toString();
    }
}

// Gives a reference into the variant without copying a list. The caller must have checked that the
// variant holds exactly T, since the cast is unchecked, and the reference is good no longer than
// the variant is unchanged.
template <class T> const T &stored(const QVariant &value) { return *static_cast<const T *>(value.constData()); }

// The typed form's reading of a bool: an integer of at least 1, else the word true in any case.
bool readBool(const QString &text)
{
    // The number is tried first: 2 gives true, 0 and -3 give false, TRUE gives true and yes gives
    // false.
    bool isNumber = false;
    qlonglong number = text.toLongLong(&isNumber, 10);
    if (isNumber)
        return number >= 1;
    return text.toLower() == QLatin1String("true");
}

// The end of the document counts as an error because the callers ask while still looking for a
// root element or an end tag.
bool isError(const QXmlStreamReader &reader)
{
    return reader.hasError() || reader.tokenType() == QXmlStreamReader::Invalid
           || reader.tokenType() == QXmlStreamReader::EndDocument;
}

// Moves to the root element's start tag past comments, processing instructions and a DOCTYPE.
bool toRootElement(QXmlStreamReader &reader, QString &name)
{
    while (reader.readNext() != QXmlStreamReader::StartElement) {
        if (isError(reader))
            return false;
    }
    name = reader.name().toString();
    return true;
}

// Moves to the start of the document; an empty or broken input leaves the reader at its error.
void toDocumentStart(QXmlStreamReader &reader)
{
    while (reader.tokenType() != QXmlStreamReader::StartDocument && !reader.atEnd() && !reader.hasError())
        reader.readNext();
}

// Reads the rest of a document that the reader owns: content after the root makes it unreadable.
bool finishDocument(QXmlStreamReader &reader)
{
    while (!reader.atEnd())
        reader.readNext();
    return !reader.hasError();
}

void writeTextElements(QXmlStreamWriter &writer, const QString &name, const QStringList &texts)
{
    for (const QString &text : texts)
        writer.writeTextElement(name, text);
}

template <class T, class F> QStringList itemTexts(const QList<T> &items, F text)
{
    QStringList texts;
    texts.reserve(items.size());
    for (const T &item : items)
        texts.append(text(item));
    return texts;
}

// The type test before each stored call is what makes its cast valid. A type that is not a number
// or bool list gives an empty list.
QStringList listTexts(const QVariant &value)
{
    const int type = value.userType();
    if (type == CHIntent::IntListType)
        return itemTexts(stored<IntList>(value), [](qlonglong v) { return QString::number(v); });
    if (type == CHIntent::DoubleListType)
        return itemTexts(stored<DoubleList>(value), doubleText);
    if (type == CHIntent::BoolListType)
        return itemTexts(stored<BoolList>(value), boolText);
    return QStringList();
}

bool isNumberList(int type)
{
    return type == CHIntent::IntListType || type == CHIntent::DoubleListType || type == CHIntent::BoolListType;
}

// The plain form's typed members: the text replaces or extends them as their type reads it.
bool attachTyped(CHIntent &parent, const QString &name, const QString &text)
{
    // The member's present type decides how the text is read. A text that does not parse leaves
    // the member as it was but still returns true: for an int list, the texts 5, x and 7 append 5
    // and 7.
    const int type = parent.memberType(name);
    bool ok = false;
    if (type == QMetaType::Bool) {
        parent.setBool(name, readBool(text));
    } else if (type == QMetaType::LongLong) {
        qlonglong value = text.toLongLong(&ok, 10);
        if (ok)
            parent.setLongLong(name, value);
    } else if (type == QMetaType::Double) {
        double value = text.toDouble(&ok);
        if (ok)
            parent.setDouble(name, value);
    } else if (type == CHIntent::IntListType) {
        qlonglong value = text.toLongLong(&ok, 10);
        if (ok)
            parent.appendToIntList(name, value);
    } else if (type == CHIntent::DoubleListType) {
        double value = text.toDouble(&ok);
        if (ok)
            parent.appendToDoubleList(name, value);
    } else if (type == CHIntent::BoolListType) {
        parent.appendToBoolList(name, readBool(text));
    } else {
        return false;
    }
    return true;
}

// Attaches an element to its parent: a first element makes a member, repeated ones a list. The
// element's object is handed over, not copied, so that reading costs the same at every depth.
void attach(CHIntent &parent, const QString &name, const HSharedPtr &object, const QString &text, Form form)
{
    if (form == Form::Plain && attachTyped(parent, name, text))
        return;
    // A type of 0 means that the parent has no such member yet. Two elements a with the texts x
    // and y give first the string x, then the list x, y.
    const int type = parent.memberType(name);
    if (type == 0) {
        if (object)
            parent.adoptHIntent(name, object);
        else
            parent.setString(name, text);
    } else if (type == QMetaType::QString || type == QMetaType::QStringList) {
        // The first element settles the kind of the member: here a later element adds its text
        // even when it has children, and in the branch below a later element without an object
        // adds nothing to the list.
        parent.convertMemberToList(name);
        parent.appendToStringList(name, text);
    } else if (type == CHIntent::HIntentType || type == CHIntent::HIntentListType) {
        parent.convertMemberToList(name);
        if (object)
            parent.adoptIntoHIntentList(name, object);
    }
}

// The plain form creates an instance by class name, so that the members the class defines tell
// attachTyped their types. The attribute form needs no types and makes an object whose class name
// is the element name.
HSharedPtr newElementObject(const QString &name, Form form)
{
    if (form == Form::Plain)
        return HSharedPtr(CHIntent::createInstance(name, true));
    return HSharedPtr::create(name);
}

// The element names of one read: a name met again shares the text made the first time, so that the
// members of many like elements do not each hold a copy of their names.
class CNameTable
{
public:
    QString name(const QStringRef &text)
    {
        // A linear search is enough because the table holds at most 64 names. Returning a QString
        // shares its text, since Qt strings are copied on write.
        for (const QString &known : qAsConst(m_names)) {
            if (known == text)
                return known;
        }
        const QString added = text.toString();
        if (m_names.size() < kMaxNames)
            m_names.append(added);
        return added;
    }

private:
    // A document of more names than this makes the rest as it meets them.
    static const int kMaxNames = 64;
    QVector<QString> m_names;
};

// One element of the attribute or plain form, the reader on its start tag (or before the root
// when no name is given); its object, or null.
HSharedPtr readElement(QXmlStreamReader &reader, QString &name, CHIntent *parent, bool &error, Form form, int depth,
                       CNameTable &names)
{
    // The name is empty just for the root, whose start tag has still to be found; nested calls
    // already stand on theirs.
    if ((name.isEmpty() && !toRootElement(reader, name)) || depth > kMaxDepth) {
        error = true;
        return HSharedPtr();
    }
    // Copied before the next readNext, because the reader drops the attributes once it leaves the
    // start tag.
    const QXmlStreamAttributes attributes =
        form == Form::Attribute ? reader.attributes() : QXmlStreamAttributes();
    QString text;
    HSharedPtr object;
    // The end tag that stops this loop is the element's own, as each nested call consumes its
    // child up to and including the child's end tag.
    while (reader.readNext() != QXmlStreamReader::EndElement) {
        if (isError(reader)) {
            error = true;
            return HSharedPtr();
        }
        if (reader.isStartElement()) {
            // Created at the first child, so an element with neither children nor attributes keeps
            // a null object and is attached as text.
            if (!object)
                object = newElementObject(name, form);
            QString childName = names.name(reader.name());
            // The child attaches itself to this object, so the result is not needed; a null result
            // is normal for a text element, and error alone tells a failure.
            readElement(reader, childName, object.data(), error, form, depth + 1, names);
            if (error)
                return HSharedPtr();
        } else if (reader.isCharacters()) {
            // For text ab, a child element, then text cd, the plain form keeps cd and the
            // attribute form keeps abcd.
            if (form == Form::Plain)
                text = reader.text().toString();
            else
                text += reader.text();
        }
    }
    // Attributes need an object to hold them, so an element that has them becomes an object even
    // without children. Its text then moves to a __value member, since the parent's member is the
    // object.
    if (!attributes.isEmpty()) {
        if (!object)
            object = newElementObject(name, form);
        for (const QXmlStreamAttribute &attribute : attributes)
            object->setString(attribute.name().toString() + kAttrMark, attribute.value().toString());
        if (!text.isEmpty())
            object->setString(name + kValueMark, text);
    }
    if (parent) {
        attach(*parent, name, object, text, form);
        return object;
    }
    // A root with text alone has no parent to hold it, so it is wrapped: a root a with text hi
    // gives an object of class anonymous with the member a = hi.
    if (!object) {
        object = HSharedPtr(new CHIntent(QStringLiteral("anonymous")));
        object->setString(name, text);
    }
    return object;
}

// Declared ahead because readTypedObjects and readTypedElement call each other for nested objects.
HSharedPtr readTypedElement(QXmlStreamReader &reader, QString &name, bool &error, int depth);

// Reads the child elements of the current element until its end tag; each start tag goes to visit,
// which must consume the child's element.
template <class F> bool readChildren(QXmlStreamReader &reader, bool &error, F visit)
{
    // Text between the children is ignored. If visit stopped short of the child's end tag, that
    // tag would end this loop too early and the rest would be read at the wrong level.
    while (reader.readNext() != QXmlStreamReader::EndElement) {
        if (isError(reader)) {
            error = true;
            return false;
        }
        if (reader.isStartElement()) {
            visit(reader.name().toString());
            // The reader is asked as well because skipCurrentElement reports broken input through
            // the reader and not through error.
            if (error || reader.hasError()) {
                error = true;
                return false;
            }
        }
    }
    return true;
}

// The text of a scalar element; child elements make it unreadable.
bool readScalarText(QXmlStreamReader &reader, QString &text, bool &error)
{
    // readElementText raises a reader error at a child element by default, and otherwise leaves
    // the reader on the end tag.
    text = reader.readElementText();
    if (reader.hasError())
        error = true;
    return !error;
}

void readTypedScalar(QXmlStreamReader &reader, const QString &type, const QString &name, CHIntent &target, bool &error)
{
    QString text;
    if (!readScalarText(reader, text, error))
        return;
    // A number that does not parse leaves the member as the new instance has it and is not an
    // error, so one bad value does not lose the document.
    bool ok = false;
    if (type == QLatin1String("LongLong")) {
        qlonglong value = text.toLongLong(&ok, 10);
        if (ok)
            target.setLongLong(name, value);
    } else if (type == QLatin1String("Double")) {
        double value = text.toDouble(&ok);
        if (ok)
            target.setDouble(name, value);
    } else if (type == QLatin1String("Bool")) {
        target.setBool(name, readBool(text));
    } else {
        target.setString(name, text);
    }
}

void readTypedObjects(QXmlStreamReader &reader, const QString &type, const QString &name, CHIntent &target,
                      bool &error, int depth)
{
    // A list accepts the element name in any case and takes all matches; a single object needs the
    // exact name and takes the first match. Other children are skipped.
    const bool list = type == QLatin1String("HIntentList");
    HIntentList objects;
    bool single = false;
    bool complete = readChildren(reader, error, [&](const QString &child) {
        const bool wanted = list ? child.compare(kTypedElement, Qt::CaseInsensitive) == 0
                                 : child == kTypedElement && !single;
        if (!wanted) {
            reader.skipCurrentElement();
            return;
        }
        QString childName = child;
        HSharedPtr object = readTypedElement(reader, childName, error, depth + 1);
        // Set even when the object read is null, so that a later element cannot take the place of
        // a first one marked NULL.
        single = true;
        if (object)
            objects.append(object);
    });
    if (!complete)
        return;
    // A list member is set even when no objects were found, while a single object member is left
    // alone. A read that broke off sets neither.
    if (list)
        target.adoptHIntentList(name, objects);
    else if (!objects.isEmpty())
        target.adoptHIntent(name, objects.first());
}

void readTypedMember(QXmlStreamReader &reader, CHIntent &target, bool &error, int depth)
{
    // The attributes, and the strings made from them, are taken before the reader moves on. Each
    // branch below then has to consume the element to its end tag, as readChildren requires; an
    // unknown type word is skipped and the other members still load.
    const QXmlStreamAttributes attributes = reader.attributes();
    const QString name = attributes.value(QLatin1String("Name")).toString();
    const QString type = attributes.value(QLatin1String("Type")).toString();
    if (type == QLatin1String("LongLong") || type == QLatin1String("Double") || type == QLatin1String("Bool")
        || type == QLatin1String("String"))
        readTypedScalar(reader, type, name, target, error);
    else if (type == QLatin1String("StringList") || type == QLatin1String("IntList")
             || type == QLatin1String("DoubleList") || type == QLatin1String("BoolList"))
        CHIntent::readXmlTypedListMember(reader, type, kMemberElement, name, &target, error);
    else if (type == QLatin1String("HIntentList") || type == kTypedElement)
        readTypedObjects(reader, type, name, target, error, depth);
    else
        reader.skipCurrentElement();
}

HSharedPtr readTypedElement(QXmlStreamReader &reader, QString &name, bool &error, int depth)
{
    if (name.isEmpty()) {
        if (!toRootElement(reader, name)) {
            error = true;
            return HSharedPtr();
        }
        // Another root element gives null without raising error; the caller sees that no object
        // was found.
        if (name != kTypedElement)
            return HSharedPtr();
    }
    if (depth > kMaxDepth) {
        error = true;
        return HSharedPtr();
    }
    // A CType of NULL stands for a null object. The element is still skipped to its end tag, so
    // that the siblings after it can be read.
    const QString className = reader.attributes().value(QLatin1String("CType")).toString();
    if (className == QLatin1String("NULL")) {
        reader.skipCurrentElement();
        if (reader.hasError())
            error = true;
        return HSharedPtr();
    }
    // The instance is made from the class name, and the members read are then set on it. If the
    // read breaks off, the part-filled object is discarded.
    HSharedPtr object(CHIntent::createInstance(className, true));
    bool complete = readChildren(reader, error, [&](const QString &child) {
        if (child == kMemberElement)
            readTypedMember(reader, *object, error, depth);
        else
            reader.skipCurrentElement();
    });
    return complete ? object : HSharedPtr();
}

HSharedPtr readDocument(QXmlStreamReader &reader, bool attributeForm)
{
    HSharedPtr object = CHIntent::fromXmlReader(reader, attributeForm);
    // A null object ends the test at once; otherwise the rest of the input must also parse, so a
    // good root followed by a second one gives null.
    return object && finishDocument(reader) ? object : HSharedPtr();
}

// XML 1.0 carries tab, line feed, carriage return and the characters from U+0020 on, but for
// unpaired surrogates, U+FFFE and U+FFFF.
bool isXmlText(const QString &text)
{
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A high surrogate followed by a low one is a single valid character, so both halves are
        // passed at once: D83D DE00 is accepted, and D83D alone is refused below.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        const ushort code = c.unicode();
        if ((code < 0x20 && code != 0x9 && code != 0xA && code != 0xD) || c.isSurrogate() || code >= 0xFFFE)
            return false;
    }
    return true;
}

// The text with each character XML cannot carry shown as its code, for messages.
QString visibleText(const QString &text)
{
    QString shown;
    for (const QChar c : text)
        shown += isXmlText(QString(c)) ? QString(c) : QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    return shown;
}

// The path of the first member, depth first, whose name, class name or text XML cannot carry;
// empty when the whole tree can be written.
QString unwritableMember(const CHIntent &object, const QString &path)
{
    bool ok = false;
    for (const QString &name : object.memberNames()) {
        // The path grows with the depth: a bad text in note inside the object lines is reported as
        // lines/note.
        const QString member = path.isEmpty() ? name : path + QLatin1Char('/') + name;
        const int type = object.memberType(name);
        HIntentList nested;
        if (type == CHIntent::HIntentType)
            nested << object.getHIntent(name, ok);
        else if (type == CHIntent::HIntentListType)
            nested = object.getHIntentList(name, ok);
        // The member name is tested along with its texts. Numbers and bools need no test, since
        // their text is plain ASCII.
        QStringList texts(name);
        if (type == CHIntent::StringType)
            texts << object.getString(name, ok);
        else if (type == CHIntent::StringListType)
            texts << object.getStringList(name, ok);
        if (!std::all_of(texts.cbegin(), texts.cend(), isXmlText))
            return member;
        for (const HSharedPtr &child : qAsConst(nested)) {
            if (!child)
                continue;
            // A bad class name is reported by the path of the member that holds the object; the
            // root's own class name is not seen here, so toXml tests it.
            if (!isXmlText(child->className()))
                return member;
            const QString inner = unwritableMember(*child, member);
            if (!inner.isEmpty())
                return inner;
        }
    }
    return QString();
}

// Takes bytes up to the whole-file limit and refuses every write past it, so that the writer stops
// before the text outgrows what a file may hold.
class CBoundedBuffer : public QBuffer
{
protected:
    qint64 writeData(const char *data, qint64 size) override
    {
        // A write that ends exactly at the limit is accepted. Returning -1 makes QXmlStreamWriter
        // report an error, which the write loops and toXml look for.
        if (pos() + size > CGlobal::kWholeFileLimit)
            return -1;
        return QBuffer::writeData(data, size);
    }
};

} // namespace

// A tree holding a text that XML cannot carry is not written: the text would not read back. Nor is
// one whose text would pass the whole-file limit: it could not be read back from a file.
QString CHIntent::toXml(bool attributeForm) const
{
    // The check runs before any writing, so a tree that cannot be carried costs no buffer and an
    // empty string is returned.
    const QString unwritable = isXmlText(m_className) ? unwritableMember(*this, QString()) : m_className;
    if (!unwritable.isEmpty()) {
        VYN_LOG(CLogger::Error, QStringLiteral("The member %1 of %2 holds a character that XML cannot carry; "
                                               "no XML text is written")
                                    .arg(visibleText(unwritable), visibleText(m_className)));
        return QString();
    }
    CBoundedBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QXmlStreamWriter writer(&buffer);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(2);
    // No document start is written, so the text begins with the root element and holds no XML
    // declaration.
    if (attributeForm)
        writeXmlAttributeForm(writer);
    else
        writeXmlTypedForm(writer);
    if (writer.hasError()) {
        VYN_LOG(CLogger::Error, QStringLiteral("The XML text of %1 would pass %2 bytes; no XML text is written")
                                    .arg(visibleText(m_className), QString::number(CGlobal::kWholeFileLimit)));
        return QString();
    }
    // QXmlStreamWriter writes UTF-8 to a device by default, so the bytes are decoded as such.
    return QString::fromUtf8(buffer.data());
}

void CHIntent::writeXmlAttributes(QXmlStreamWriter &writer) const
{
    for (auto it = m_members.cbegin(); it != m_members.cend(); ++it) {
        if (!it.key().contains(kAttrMark))
            continue;
        QString name = it.key();
        // Removing the mark gives the XML name back: x__attr is written as the attribute x. A name
        // that is nothing but the mark has no XML name and is left out.
        name.remove(kAttrMark);
        if (!name.isEmpty())
            writer.writeAttribute(name, scalarText(*it.value()));
    }
}

void CHIntent::writeXmlAttributeForm(QXmlStreamWriter &writer, const QString &elementName) const
{
    // A nested object is written under its member's name and its class name is not recorded; the
    // root has no member name and uses its class.
    writer.writeStartElement(elementName.isEmpty() ? m_className : elementName);
    // Attributes have to be written right after the start tag and before any content, hence this
    // separate pass over the members.
    writeXmlAttributes(writer);
    // The writer's error state ends the loop early, so a tree that passes the size limit is not
    // walked to its end.
    for (auto it = m_members.cbegin(); it != m_members.cend() && !writer.hasError(); ++it) {
        const QString &name = it.key();
        const QVariant &value = *it.value();
        if (name.contains(kAttrMark) || isReservedMember(name) || !value.isValid())
            continue;
        const int type = value.userType();
        if (type == QMetaType::QString && name.contains(kValueMark)) {
            writer.writeCharacters(value.toString());
        } else if (type == QMetaType::LongLong || type == QMetaType::Double || type == QMetaType::Bool
                   || type == QMetaType::QString) {
            writer.writeTextElement(name, scalarText(value));
        } else if (type == QMetaType::QStringList) {
            // Each item becomes an element of the same name, which reading gathers into a list
            // again. One item comes back as a plain string, and an empty list writes nothing.
            for (const QString &item : stored<QStringList>(value)) {
                writer.writeStartElement(name);
                writer.writeCDATA(item);
                writer.writeEndElement();
            }
        } else if (isNumberList(type)) {
            writeTextElements(writer, name, listTexts(value));
        } else if (type == HIntentType) {
            if (const HSharedPtr &object = stored<HSharedPtr>(value))
                object->writeXmlAttributeForm(writer, name);
        } else if (type == HIntentListType) {
            for (const HSharedPtr &object : stored<HIntentList>(value)) {
                if (object)
                    object->writeXmlAttributeForm(writer, name);
            }
        }
    }
    writer.writeEndElement();
}

void CHIntent::writeXmlTypedForm(QXmlStreamWriter &writer) const
{
    writer.writeStartElement(kTypedElement);
    writer.writeAttribute(QStringLiteral("CType"), m_className);
    // Unlike the attribute form, this one does not skip reserved members or marked names.
    for (auto it = m_members.cbegin(); it != m_members.cend() && !writer.hasError(); ++it) {
        const QVariant &value = *it.value();
        if (!value.isValid())
            continue;
        const int type = value.userType();
        writer.writeStartElement(kMemberElement);
        writer.writeAttribute(QStringLiteral("Name"), it.key());
        // Writes the Type attribute, so it must be called before the member's content. A value of
        // a type not listed below gets no Type, and the reader skips such a member.
        auto typeWord = [&writer](const char *word) { writer.writeAttribute(QStringLiteral("Type"), QLatin1String(word)); };
        if (type == QMetaType::LongLong) {
            typeWord("LongLong");
            writer.writeCharacters(scalarText(value));
        } else if (type == QMetaType::Bool) {
            typeWord("Bool");
            // The reader takes this word in any case, so True reads back as true.
            writer.writeCharacters(value.toBool() ? QStringLiteral("True") : QStringLiteral("False"));
        } else if (type == QMetaType::Double) {
            typeWord("Double");
            writer.writeCharacters(scalarText(value));
        } else if (type == QMetaType::QString) {
            typeWord("String");
            writer.writeCDATA(value.toString());
        } else if (type == QMetaType::QStringList) {
            typeWord("StringList");
            for (const QString &item : stored<QStringList>(value)) {
                writer.writeStartElement(QStringLiteral("string"));
                writer.writeCDATA(item);
                writer.writeEndElement();
            }
        } else if (type == IntListType) {
            typeWord("IntList");
            writeTextElements(writer, QStringLiteral("qlonglong"), listTexts(value));
        } else if (type == DoubleListType) {
            typeWord("DoubleList");
            writeTextElements(writer, QStringLiteral("double"), listTexts(value));
        } else if (type == BoolListType) {
            typeWord("BoolList");
            writeTextElements(writer, QStringLiteral("bool"), listTexts(value));
        } else if (type == HIntentListType) {
            typeWord("HIntentList");
            // Null elements are left out, so a list of A, null and B reads back as A and B.
            for (const HSharedPtr &object : stored<HIntentList>(value)) {
                if (object)
                    object->writeXmlTypedForm(writer);
            }
        } else if (type == HIntentType) {
            typeWord("CHIntent");
            // A null object leaves a member element without a child, which reads back as a member
            // that is not set.
            if (const HSharedPtr &object = stored<HSharedPtr>(value))
                object->writeXmlTypedForm(writer);
        }
        writer.writeEndElement();
    }
    writer.writeEndElement();
}

// The name table lives for one call, so names are shared within one tree. An empty elementName
// makes the call look for the root; with a parent given, the element is also attached to it.
HSharedPtr CHIntent::readXmlAttributeForm(QXmlStreamReader &reader, QString &elementName, CHIntent *parent,
                                          bool &error)
{
    CNameTable names;
    return readElement(reader, elementName, parent, error, Form::Attribute, 0, names);
}

HSharedPtr CHIntent::readXmlPlainForm(QXmlStreamReader &reader, QString &elementName, CHIntent *parent, bool &error)
{
    CNameTable names;
    return readElement(reader, elementName, parent, error, Form::Plain, 0, names);
}

HSharedPtr CHIntent::readXmlTypedForm(QXmlStreamReader &reader, QString &elementName, bool &error)
{
    return readTypedElement(reader, elementName, error, 0);
}

void CHIntent::readXmlTypedListMember(QXmlStreamReader &reader, const QString &typeWord, const QString &,
                                      const QString &memberName, CHIntent *target, bool &error)
{
    QStringList texts;
    // The last case stands for any other word, so callers have to pass one of the four list types,
    // as readTypedMember does.
    const QString itemName = typeWord == QLatin1String("StringList") ? QStringLiteral("string")
                             : typeWord == QLatin1String("IntList")  ? QStringLiteral("qlonglong")
                             : typeWord == QLatin1String("DoubleList") ? QStringLiteral("double")
                                                                       : QStringLiteral("bool");
    bool complete = readChildren(reader, error, [&](const QString &child) {
        QString text;
        // Item names match in any case; other children are skipped and do not spoil the list.
        if (child.compare(itemName, Qt::CaseInsensitive) != 0)
            reader.skipCurrentElement();
        else if (readScalarText(reader, text, error))
            texts.append(text);
    });
    // With a null target the element has still been consumed, so the reader stands where the
    // caller expects it.
    if (!complete || !target)
        return;
    bool ok = false;
    if (typeWord == QLatin1String("StringList")) {
        target->setStringList(memberName, texts);
    } else if (typeWord == QLatin1String("IntList")) {
        IntList values;
        // Texts that do not parse are dropped and the rest close up: 1, x and 3 give a list of 1
        // and 3. A bool item is kept whatever its text, as readBool gives a value for each.
        for (const QString &text : texts) {
            qlonglong value = text.toLongLong(&ok, 10);
            if (ok)
                values.append(value);
        }
        target->setIntList(memberName, values);
    } else if (typeWord == QLatin1String("DoubleList")) {
        DoubleList values;
        for (const QString &text : texts) {
            double value = text.toDouble(&ok);
            if (ok)
                values.append(value);
        }
        target->setDoubleList(memberName, values);
    } else {
        BoolList values;
        for (const QString &text : texts)
            values.append(readBool(text));
        target->setBoolList(memberName, values);
    }
}

// The reader must not have passed the start of its document, or the search for that start would
// run to the end. Content after the root is not looked at here; readDocument does that for the
// callers that own the reader.
HSharedPtr CHIntent::fromXmlReader(QXmlStreamReader &reader, bool attributeForm)
{
    toDocumentStart(reader);
    bool error = false;
    QString name;
    HSharedPtr object = attributeForm ? readXmlAttributeForm(reader, name, nullptr, error)
                                      : readXmlTypedForm(reader, name, error);
    // On an error the object is dropped even if part of it was read, so a caller gets a whole tree
    // or null.
    return error ? HSharedPtr() : object;
}

HSharedPtr CHIntent::fromXml(const QString &text)
{
    if (text.isEmpty())
        return HSharedPtr();
    QXmlStreamReader reader(text);
    return readDocument(reader, true);
}

HSharedPtr CHIntent::fromTypedXml(const QString &text)
{
    // Blank text is turned away here before a reader is made.
    if (text.trimmed().isEmpty())
        return HSharedPtr();
    QXmlStreamReader reader(text);
    return readDocument(reader, false);
}

HSharedPtr CHIntent::fromPlainXml(const QString &text)
{
    if (text.isEmpty())
        return HSharedPtr();
    QXmlStreamReader reader(text);
    // Follows the steps of fromXmlReader and readDocument by itself, because fromXmlReader chooses
    // between the attribute and typed forms alone.
    toDocumentStart(reader);
    bool error = false;
    QString name;
    HSharedPtr object = readXmlPlainForm(reader, name, nullptr, error);
    return !error && finishDocument(reader) ? object : HSharedPtr();
}

HSharedPtr CHIntent::fromXmlFile(const QString &path)
{
    if (path.isEmpty())
        return HSharedPtr();
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return HSharedPtr();
    // The reader pulls from the open file as it parses, so the file is declared first and outlives
    // it. The content is read in the attribute form.
    QXmlStreamReader reader(&file);
    return readDocument(reader, true);
}

// What records need of the controller's REST adapter: one resource read by its link.
// The adapter of the controller access layer implements it; records keep a plain pointer to it.
#pragma once

#include <QString>

#include "hintent/chintent.h"

class CResourceReader
{
public:
    virtual ~CResourceReader() = default;

    // GET of the link: 0 with the object read and its ETag; otherwise a non-zero result: the
    // object is left alone when the request failed and emptied (1) when the reply held no object.
    virtual int getResource(const QString &link, HSharedPtr &object, QString &etag) = 0;
};

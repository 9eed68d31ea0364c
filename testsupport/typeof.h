// The dynamic type of what a pointer of any kind points to (typeid of a dereferenced smart
// pointer would evaluate a call inside typeid).
#pragma once

#include <typeinfo>

template <class Pointer>
const std::type_info &typeOf(const Pointer &pointer)
{
    const auto &object = *pointer;
    return typeid(object);
}

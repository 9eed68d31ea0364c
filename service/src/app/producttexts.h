// The product's name and the one-line notice that HELP and VERSION show first.
#pragma once

namespace vynproduct {

inline constexpr char kProductName[] = "Integrated Klar Update Tools";
inline constexpr char kBanner[] = "Integrated Klar Update Tools. Copyright (c) Klar. All rights reserved.";

} // namespace vynproduct

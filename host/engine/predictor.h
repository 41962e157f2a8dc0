// The first iterate of a transient step, extrapolated from the last
// accepted points.
#pragma once

#include "engine/elements/element.h"

namespace hostsim {

// The value of an unknown a step of `ratio` times the last one beyond its
// accepted value x, from x and its value `previous` one step before.  A
// device's internal unknown that grew or shrank by a factor follows its
// logarithm; everything else, and any unknown within `floor` (its absolute
// tolerance) of zero at either point, follows the line.
double extrapolate(double x, double previous, double ratio, UnknownKind kind, double floor);

}  // namespace hostsim

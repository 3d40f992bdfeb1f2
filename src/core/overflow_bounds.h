// What each module's single-precision arithmetic keeps finite (derived in
// overflow_bounds.cpp), and the refusals of what lies beyond: parameters that would
// overflow whatever the volume, a volume too large for its parameters before the run, and
// a result or a duality gap that is not finite after it.
#pragma once

#include <cstdint>
#include <string>

#include "tvreg/params.h"

namespace tvreg::detail {

// The module's name as its messages give it.
const char* module_name(const DescentParams& p);
const char* module_name(const EdgeParams& p);
const char* module_name(const SmoothParams& p);
const char* module_name(const RofParams& p);

// The largest magnitude a volume of this many voxels may hold that the module keeps finite
// with these parameters (on their grid): negative when none does, infinite when every
// finite volume is kept (no iterations).
double largest_finite_magnitude(const DescentParams& p, int64_t voxels);
double largest_finite_magnitude(const EdgeParams& p, int64_t voxels);
double largest_finite_magnitude(const SmoothParams& p, int64_t voxels);
double largest_finite_magnitude(const RofParams& p, int64_t voxels);

// Throws std::invalid_argument for parameters that would overflow on any volume with their
// spacing, naming the parameter and its bounds.
void refuse_overflowing_params(const DescentParams& p);
void refuse_overflowing_params(const EdgeParams& p);
void refuse_overflowing_params(const SmoothParams& p);
void refuse_overflowing_params(const RofParams& p);

// Throws std::invalid_argument, before any work, when a volume of this many voxels whose
// largest magnitude is `largest` is beyond what the module keeps finite with p.
template <class Params>
void refuse_overflowing_volume(const Params& p, float largest, int64_t voxels);

// Throws NonFiniteResult when a module's result holds `count` NaN or infinite voxels.
void refuse_non_finite_result(const char* module, int64_t count);

// "holds 3 NaN or infinite voxels".
std::string holds_text(int64_t count);

}  // namespace tvreg::detail

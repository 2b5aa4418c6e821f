// The double-precision exponential of the logistic units.
#pragma once

namespace plexa {

// e^x from IEEE basic operations alone, so that it gives the same bits on
// every machine and compiler: error below one unit in the last place.
// Above 709.78 it gives +infinity, below -745.13 it gives +0.0.
double exp_double(double x);

} // namespace plexa

#pragma once
// The float text of logs and metrics: the shortest digits that read back as
// the same double, in fixed notation when the decimal point falls within
// -6..17 digits of the first digit ("0.005", "100.0"), else in exponent
// notation ("1e+17", "1.5e-8"); "0.0", "-0.0", "inf", "-inf", "nan".

#include <string>

namespace strelko {

// Writes the text into `buf` (at least 32 bytes) and returns its length.
size_t formatFloat(char* buf, double value) noexcept;

void appendFloat(std::string& out, double value);
std::string floatText(double value);

}  // namespace strelko

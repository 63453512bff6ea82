// The pair hash of derivation_formulas: the texts of values written as the interpreter's str()
// writes them, and a hash of a text that does not change between processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace formulas {

// SipHash-1-3 with an all-zero key over the bytes of a text in the interpreter's internal form:
// the interpreter's own hash() of a str when hash randomisation is off (PYTHONHASHSEED=0; the
// interpreter's hash function since 3.11), so the numbers are stable across processes. -1 is
// never returned (it becomes -2, as in the interpreter).
std::int64_t stable_text_hash(const void* data, std::size_t size);

// Appends str(v) of the interpreter's int / float / bool for the value.
void append_int(std::string& out, std::int64_t v);
void append_uint(std::string& out, std::uint64_t v);
void append_float(std::string& out, double v);  // repr(float(v))

}  // namespace formulas

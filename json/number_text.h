// Doubles to and from decimal text, exactly, without the standard library's floating-point
// <charconv> (which brings float, long double and printf code along with it into the DLL).
#ifndef ZELVO_JSON_NUMBER_TEXT_H_
#define ZELVO_JSON_NUMBER_TEXT_H_

#include <cstddef>

namespace Zelvo::Analytics::Json::internal {

// Room WriteShortestDouble needs at most ("-1.2345678901234567e-308" and shorter).
inline constexpr std::size_t kShortestDoubleMax = 32;

// Writes finite d at out as std::to_chars(out, end, d) does: the fewest significant digits
// that read back as d (the nearest of them, ties to even), in fixed or scientific notation,
// whichever is shorter (fixed on a tie; a whole number in fixed notation shows its exact
// digits). Returns the end of the text. d must be finite; out needs kShortestDoubleMax chars.
char* WriteShortestDouble(double d, char* out) noexcept;

enum class NumberRead { Ok, TooLarge };

// Reads a JSON number text (already checked: -?digits[.digits][(e|E)[+-]digits], n > 0)
// as the double nearest to it (ties to even). A magnitude beyond the largest double gives
// TooLarge; one too small for the smallest gives zero of the text's sign.
NumberRead ReadDouble(const char* text, std::size_t n, double* out) noexcept;

}  // namespace Zelvo::Analytics::Json::internal

#endif  // ZELVO_JSON_NUMBER_TEXT_H_

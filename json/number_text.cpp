// Exact conversions between doubles and decimal text with plain big-integer arithmetic.
// Both directions work on exact integers (no rounding anywhere until the one deliberate
// rounding step), so they are correct for every input; the writer and parser only come here
// for numbers their short paths cannot settle.
#include "json/number_text.h"

#include <cstdint>
#include <cstring>

namespace Zelvo::Analytics::Json::internal {

namespace {

// A non-negative integer of up to kWords 32-bit words, least significant first. The largest
// value either direction forms is below 2^3800 (a 801-digit significand scaled by 2^1074,
// or 10^1125 scaled by 2^53), so the fixed room is never exceeded.
class BigInt {
 public:
  static constexpr int kWords = 128;

  explicit BigInt(std::uint64_t v = 0) {
    words_[0] = static_cast<std::uint32_t>(v);
    words_[1] = static_cast<std::uint32_t>(v >> 32);
    used_ = words_[1] != 0 ? 2 : (words_[0] != 0 ? 1 : 0);
  }
  BigInt(const BigInt& other) : used_(other.used_) {
    std::memcpy(words_, other.words_, sizeof words_[0] * static_cast<std::size_t>(used_));
  }
  BigInt& operator=(const BigInt& other) {
    used_ = other.used_;
    std::memcpy(words_, other.words_, sizeof words_[0] * static_cast<std::size_t>(used_));
    return *this;
  }

  int BitLength() const {
    if (used_ == 0) return 0;
    std::uint32_t top = words_[used_ - 1];
    int bits = 0;
    while (top != 0) {
      ++bits;
      top >>= 1;
    }
    return (used_ - 1) * 32 + bits;
  }

  // The low 64 bits at *low, the next 64 at *high.
  void Split(std::uint64_t* low, std::uint64_t* high) const {
    std::uint32_t w[4] = {0, 0, 0, 0};
    for (int i = 0; i < used_ && i < 4; ++i) w[i] = words_[i];
    *low = std::uint64_t{w[1]} << 32 | w[0];
    *high = std::uint64_t{w[3]} << 32 | w[2];
  }

  void MulSmall(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (int i = 0; i < used_; ++i) {
      std::uint64_t v = std::uint64_t{words_[i]} * m + carry;
      words_[i] = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) words_[used_++] = static_cast<std::uint32_t>(carry);
  }

  void AddSmall(std::uint32_t a) {
    std::uint64_t carry = a;
    for (int i = 0; carry != 0; ++i) {
      if (i == used_) words_[used_++] = 0;
      std::uint64_t v = std::uint64_t{words_[i]} + carry;
      words_[i] = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
  }

  // Divides by d and returns the remainder.
  std::uint32_t DivSmall(std::uint32_t d) {
    std::uint64_t rest = 0;
    for (int i = used_ - 1; i >= 0; --i) {
      std::uint64_t v = (rest << 32) | words_[i];
      words_[i] = static_cast<std::uint32_t>(v / d);
      rest = v % d;
    }
    Trim();
    return static_cast<std::uint32_t>(rest);
  }

  void MulPow10(int k) {
    for (; k >= 9; k -= 9) MulSmall(1000000000u);
    static constexpr std::uint32_t kSmall[] = {1,      10,      100,      1000,     10000,
                                               100000, 1000000, 10000000, 100000000};
    if (k > 0) MulSmall(kSmall[k]);
  }

  void ShiftLeft(int bits) {
    if (used_ == 0 || bits == 0) return;
    const int wordShift = bits / 32;
    const int bitShift = bits % 32;
    if (bitShift != 0) {
      words_[used_] = 0;
      for (int i = used_; i > 0; --i) {
        words_[i] = (words_[i] << bitShift) | (words_[i - 1] >> (32 - bitShift));
      }
      words_[0] <<= bitShift;
      ++used_;
    }
    if (wordShift != 0) {
      for (int i = used_ - 1; i >= 0; --i) words_[i + wordShift] = words_[i];
      for (int i = 0; i < wordShift; ++i) words_[i] = 0;
      used_ += wordShift;
    }
    Trim();
  }

  void ShiftRightOne() {
    for (int i = 0; i < used_; ++i) {
      words_[i] = (words_[i] >> 1) | (i + 1 < used_ ? words_[i + 1] << 31 : 0);
    }
    Trim();
  }

  void Add(const BigInt& b) {
    const int n = used_ > b.used_ ? used_ : b.used_;
    std::uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
      std::uint64_t v = carry + (i < used_ ? words_[i] : 0) + (i < b.used_ ? b.words_[i] : 0);
      words_[i] = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    used_ = n;
    if (carry != 0) words_[used_++] = static_cast<std::uint32_t>(carry);
  }

  // *this -= b, for b <= *this.
  void Subtract(const BigInt& b) {
    std::int64_t borrow = 0;
    for (int i = 0; i < used_; ++i) {
      std::int64_t v = std::int64_t{words_[i]} - (i < b.used_ ? b.words_[i] : 0) - borrow;
      borrow = v < 0 ? 1 : 0;
      words_[i] = static_cast<std::uint32_t>(v + (borrow << 32));
    }
    Trim();
  }

  static int Compare(const BigInt& a, const BigInt& b) {
    if (a.used_ != b.used_) return a.used_ < b.used_ ? -1 : 1;
    for (int i = a.used_ - 1; i >= 0; --i) {
      if (a.words_[i] != b.words_[i]) return a.words_[i] < b.words_[i] ? -1 : 1;
    }
    return 0;
  }

  // Compares a + b with c.
  static int CompareSum(const BigInt& a, const BigInt& b, const BigInt& c) {
    BigInt sum = a;
    sum.Add(b);
    return Compare(sum, c);
  }

 private:
  void Trim() {
    while (used_ > 0 && words_[used_ - 1] == 0) --used_;
  }

  std::uint32_t words_[kWords + 1];
  int used_;
};

// The same operations on two 64-bit halves: most numbers stay below 2^128 throughout, and
// then the conversions run several times faster than on a BigInt.
class Uint128 {
 public:
  explicit Uint128(const BigInt& v) { v.Split(&low_, &high_); }

  int BitLength() const {
    int bits = 0;
    for (std::uint64_t t = high_ != 0 ? high_ : low_; t != 0; t >>= 1) ++bits;
    return high_ != 0 ? bits + 64 : bits;
  }

  void MulSmall(std::uint32_t m) {
    const std::uint64_t lowPart = (low_ & 0xFFFFFFFFu) * m;
    const std::uint64_t midPart = (low_ >> 32) * m + (lowPart >> 32);
    low_ = midPart << 32 | (lowPart & 0xFFFFFFFFu);
    high_ = high_ * m + (midPart >> 32);
  }

  void ShiftLeft(int bits) {
    if (bits == 0) return;
    if (bits >= 64) {
      high_ = low_ << (bits - 64);
      low_ = 0;
      return;
    }
    high_ = high_ << bits | low_ >> (64 - bits);
    low_ <<= bits;
  }

  // *this *= m, for a product below 2^128.
  void MulWord(std::uint64_t m) {
    constexpr std::uint64_t kHalf = 0xFFFFFFFFu;
    const std::uint64_t a0 = low_ & kHalf, a1 = low_ >> 32, b0 = m & kHalf, b1 = m >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & kHalf) + (p10 & kHalf);
    low_ = mid << 32 | (p00 & kHalf);
    high_ = high_ * m + p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  }

  double ToDouble() const {
    return static_cast<double>(high_) * 18446744073709551616.0 + static_cast<double>(low_);
  }

  void ShiftRightOne() {
    low_ = low_ >> 1 | high_ << 63;
    high_ >>= 1;
  }

  void Add(const Uint128& b) {
    low_ += b.low_;
    high_ += b.high_ + (low_ < b.low_ ? 1 : 0);
  }

  void Subtract(const Uint128& b) {
    high_ -= b.high_ + (low_ < b.low_ ? 1 : 0);
    low_ -= b.low_;
  }

  static int Compare(const Uint128& a, const Uint128& b) {
    if (a.high_ != b.high_) return a.high_ < b.high_ ? -1 : 1;
    if (a.low_ != b.low_) return a.low_ < b.low_ ? -1 : 1;
    return 0;
  }

  static int CompareSum(const Uint128& a, const Uint128& b, const Uint128& c) {
    Uint128 sum = a;
    sum.Add(b);
    return Compare(sum, c);
  }

 private:
  std::uint64_t low_;
  std::uint64_t high_;
};

std::uint64_t BitsOf(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << 52;
constexpr std::uint64_t kFractionMask = kHiddenBit - 1;

// Digit generation for v = r / s, with r + mPlus < s (r + mPlus <= s when ends are not
// included): digits of 0.DIGITS until one more would leave the interval, the last one the
// nearest (ties to even). Returns the number of digits.
template <class Num>
int GenerateDigits(Num r, const Num& s, Num mPlus, Num mMinus, bool ends, char* digits) {
  int n = 0;
  for (;;) {
    r.MulSmall(10);
    mPlus.MulSmall(10);
    mMinus.MulSmall(10);
    int digit = 0;
    while (Num::Compare(r, s) >= 0) {
      r.Subtract(s);
      ++digit;
    }
    const int low = Num::Compare(r, mMinus);
    const int high = Num::CompareSum(r, mPlus, s);
    const bool roundDownFits = ends ? low <= 0 : low < 0;
    const bool roundUpFits = ends ? high >= 0 : high > 0;
    if (!roundDownFits && !roundUpFits && n < 17) {
      digits[n++] = static_cast<char>('0' + digit);
      continue;
    }
    if (roundDownFits && roundUpFits) {
      Num twice = r;
      twice.ShiftLeft(1);
      const int half = Num::Compare(twice, s);
      if (half > 0 || (half == 0 && (digit & 1) != 0)) ++digit;
    } else if (roundUpFits) {
      ++digit;
    }
    digits[n++] = static_cast<char>('0' + digit);
    break;
  }
  return n;
}

// The shortest digits of v = f * 2^e (f > 0) that read back as v, the nearest of them with
// ties to even (free-format digit generation on exact integers): value 0.DIGITS * 10^*point.
// Returns the number of digits (at most 17).
int ShortestDigits(std::uint64_t f, int e, bool unequalGaps, char* digits, int* point) {
  // v = r / s; the numbers that read back as v lie within (r - mMinus) / s and
  // (r + mPlus) / s, ends included when f is even (reading rounds ties to even).
  const bool ends = (f & 1) == 0;
  BigInt r(f), s(1), mPlus(1), mMinus(1);
  const int shift = unequalGaps ? 2 : 1;
  r.ShiftLeft(shift);
  if (e >= 0) {
    r.ShiftLeft(e);
    s.ShiftLeft(shift);
    mPlus.ShiftLeft(e + shift - 1);
    mMinus.ShiftLeft(e);
  } else {
    s.ShiftLeft(shift - e);
    mPlus.ShiftLeft(shift - 1);
  }
  // Estimate of the position of the first digit: never above it, at most one below.
  int bitLength = 0;
  for (std::uint64_t t = f; t != 0; t >>= 1) ++bitLength;
  double estimate = (e + bitLength - 1) * 0.30102999566398114 - 1e-10;
  int k = static_cast<int>(estimate);
  if (k < estimate) ++k;
  if (k >= 0) {
    s.MulPow10(k);
  } else {
    r.MulPow10(-k);
    mPlus.MulPow10(-k);
    mMinus.MulPow10(-k);
  }
  for (;;) {
    int c = BigInt::CompareSum(r, mPlus, s);
    if (ends ? c < 0 : c <= 0) break;
    s.MulSmall(10);
    ++k;
  }
  *point = k;
  // Below 2^123, every value the loop forms (at most 20 s) fits in 128 bits.
  int n = s.BitLength() <= 123 ? GenerateDigits(Uint128(r), Uint128(s), Uint128(mPlus),
                                                Uint128(mMinus), ends, digits)
                               : GenerateDigits(r, s, mPlus, mMinus, ends, digits);
  // A last digit rounded up to ten carries into the ones before it.
  while (n > 0 && digits[n - 1] > '9') {
    --n;
    if (n == 0) {
      digits[n++] = '1';
      ++*point;
      break;
    }
    ++digits[n - 1];
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  return n;
}

// The exact decimal digits of the whole number f * 2^e (e may be negative when the low bits
// of f are zero). Returns the end of the text.
char* WriteWholeNumber(std::uint64_t f, int e, char* out) {
  BigInt v(e >= 0 ? f : f >> -e);
  if (e > 0) v.ShiftLeft(e);
  char reversed[32];
  int n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + v.DivSmall(10));
  } while (BigInt::Compare(v, BigInt(0)) != 0);
  while (n > 0) *out++ = reversed[--n];
  return out;
}

// num / den rounded to the nearest whole number, ties to even, for num < den * 2^53.
template <class Num>
std::uint64_t RoundedQuotient(Num num, const Num& den);

// The same for num below 2^127: a quotient estimated in doubles is within a few units, and
// exact steps settle it.
template <>
std::uint64_t RoundedQuotient(Uint128 num, const Uint128& den) {
  const double estimate = num.ToDouble() / den.ToDouble();
  std::uint64_t q = estimate < 1 ? 0 : static_cast<std::uint64_t>(estimate);
  Uint128 product = den;
  product.MulWord(q);
  while (Uint128::Compare(product, num) > 0) {
    product.Subtract(den);
    --q;
  }
  num.Subtract(product);
  while (Uint128::Compare(num, den) >= 0) {
    num.Subtract(den);
    ++q;
  }
  num.ShiftLeft(1);
  const int half = Uint128::Compare(num, den);
  if (half > 0 || (half == 0 && (q & 1) != 0)) ++q;
  return q;
}

template <class Num>
std::uint64_t RoundedQuotient(Num num, const Num& den) {
  Num top = den;
  top.ShiftLeft(52);
  std::uint64_t q = 0;
  for (int bit = 52; bit >= 0; --bit) {
    if (bit < 52) top.ShiftRightOne();
    if (Num::Compare(num, top) >= 0) {
      num.Subtract(top);
      q |= std::uint64_t{1} << bit;
    }
  }
  num.ShiftLeft(1);
  const int half = Num::Compare(num, den);
  if (half > 0 || (half == 0 && (q & 1) != 0)) ++q;
  return q;
}

}  // namespace

char* WriteShortestDouble(double d, char* out) noexcept {
  const std::uint64_t bits = BitsOf(d);
  if ((bits >> 63) != 0) *out++ = '-';
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & kFractionMask;
  if (biased == 0 && fraction == 0) {
    *out++ = '0';
    return out;
  }
  const std::uint64_t f = biased == 0 ? fraction : fraction | kHiddenBit;
  const int e = (biased == 0 ? 1 : biased) - 1075;
  char digits[20];
  int point = 0;
  const int n = ShortestDigits(f, e, fraction == 0 && biased > 1, digits, &point);

  const int exponent = point - 1;
  const int absExponent = exponent < 0 ? -exponent : exponent;
  const int scientificLength = n + (n > 1 ? 1 : 0) + 2 + (absExponent >= 100 ? 3 : 2);
  const int fixedLength = point >= n ? point : (point > 0 ? n + 1 : 2 - point + n);
  if (fixedLength <= scientificLength) {
    if (point >= n) return WriteWholeNumber(f, e, out);
    if (point > 0) {
      std::memcpy(out, digits, static_cast<std::size_t>(point));
      out += point;
      *out++ = '.';
      std::memcpy(out, digits + point, static_cast<std::size_t>(n - point));
      return out + (n - point);
    }
    *out++ = '0';
    *out++ = '.';
    for (int z = point; z < 0; ++z) *out++ = '0';
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    return out + n;
  }
  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, static_cast<std::size_t>(n - 1));
    out += n - 1;
  }
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  if (absExponent >= 100) *out++ = static_cast<char>('0' + absExponent / 100);
  *out++ = static_cast<char>('0' + absExponent / 10 % 10);
  *out++ = static_cast<char>('0' + absExponent % 10);
  return out;
}

NumberRead ReadDouble(const char* text, std::size_t n, double* out) noexcept {
  // Significant digits beyond the 800th only matter as "something more": every double and
  // every midpoint between two doubles has at most 767 significant digits, so a nonzero
  // tail stands in as one more digit 1.
  constexpr int kMaxDigits = 800;
  char digits[kMaxDigits + 1];
  int count = 0;
  long long scale = 0;  // value = DIGITS * 10^scale
  bool tail = false;
  std::size_t i = 0;
  const bool negative = text[0] == '-';
  if (negative) ++i;
  bool fraction = false;
  for (; i < n && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (count == 0 && c == '0') {
      if (fraction) --scale;
      continue;
    }
    if (count < kMaxDigits) {
      digits[count++] = c;
      if (fraction) --scale;
    } else {
      if (c != '0') tail = true;
      if (!fraction) ++scale;
    }
  }
  if (i < n) {
    ++i;
    bool negativeExponent = false;
    if (text[i] == '+' || text[i] == '-') negativeExponent = text[i++] == '-';
    long long exponent = 0;
    for (; i < n; ++i) {
      if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
    }
    scale += negativeExponent ? -exponent : exponent;
  }
  const double zero = negative ? -0.0 : 0.0;
  if (count == 0) {
    *out = zero;
    return NumberRead::Ok;
  }
  if (tail) {
    digits[count++] = '1';
    --scale;
  }
  // The value lies in [10^magnitude, 10^(magnitude + 1)).
  const long long magnitude = count - 1 + scale;
  if (magnitude > 308) return NumberRead::TooLarge;
  if (magnitude < -325) {  // below 10^-324, less than half the smallest double
    *out = zero;
    return NumberRead::Ok;
  }

  // value = num / den exactly.
  BigInt num(0), den(1);
  for (int d = 0; d < count;) {
    std::uint32_t chunk = 0;
    std::uint32_t factor = 1;
    for (int j = 0; j < 9 && d < count; ++j, ++d) {
      chunk = chunk * 10 + static_cast<std::uint32_t>(digits[d] - '0');
      factor *= 10;
    }
    num.MulSmall(factor);
    num.AddSmall(chunk);
  }
  if (scale >= 0) {
    num.MulPow10(static_cast<int>(scale));
  } else {
    den.MulPow10(static_cast<int>(-scale));
  }

  // Scale by 2^shift so that the quotient q has 53 bits (fewer for the smallest doubles,
  // whose shift stops at 1074): value = q * 2^-shift.
  constexpr int kMaxShift = 1074;
  int shift = 52 - (num.BitLength() - den.BitLength());
  if (shift > kMaxShift) shift = kMaxShift;
  if (shift >= 0) {
    num.ShiftLeft(shift);
  } else {
    den.ShiftLeft(-shift);
  }
  BigInt top = den;
  top.ShiftLeft(52);
  if (BigInt::Compare(num, top) < 0 && shift < kMaxShift) {
    num.ShiftLeft(1);
    ++shift;
  }
  // Below 2^74, num (less than den * 2^53) fits in 127 bits.
  std::uint64_t q = den.BitLength() <= 74 ? RoundedQuotient(Uint128(num), Uint128(den))
                                          : RoundedQuotient(num, den);
  if (q == (kHiddenBit << 1)) {
    q = kHiddenBit;
    --shift;
  }
  std::uint64_t bits = q;
  if (q >= kHiddenBit) {
    const int biased = 1075 - shift;
    if (biased >= 0x7FF) return NumberRead::TooLarge;
    bits = (static_cast<std::uint64_t>(biased) << 52) | (q & kFractionMask);
  }
  if (negative) bits |= std::uint64_t{1} << 63;
  std::memcpy(out, &bits, sizeof bits);
  return NumberRead::Ok;
}

}  // namespace Zelvo::Analytics::Json::internal

/*
 * Keeps money exact as a whole number of digits and a count of decimal places. Sums, products,
 * comparisons and rounding lift their operands into Wide, whose 256-bit digits have room for the
 * exact result, and narrow() brings what becomes a Decimal again back to the 96-bit limit. Text
 * comes in through parse and goes out through to_string, which to_double uses as well.
 */
#include "base/decimal.h"

#include <boost/multiprecision/cpp_int.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace quilvane {
namespace {

using Int256 = boost::multiprecision::int256_t;

constexpr int kMaxScale = 28;
constexpr __int128 kMaxDigits = (__int128{1} << 96) - 1;

}  // namespace

struct Decimal::Wide {
  Int256 digits;
  int scale;

  static Wide of(Decimal number) { return {number.digits_, number.scale_}; }

  // Gaining places multiplies and is exact. Losing them rounds half to even: 2.345 at two places
  // leaves quotient 234 and a tie, so the even 234 stays, while 2.355 goes from 235 up to 236.
  Wide with_scale(int wanted) const {
    const Int256 factor = pow(Int256(10), std::abs(wanted - scale));
    if (wanted >= scale) return {digits * factor, wanted};
    Int256 quotient = abs(digits) / factor;
    const Int256 twice_remainder = abs(digits) % factor * 2;
    if (twice_remainder > factor || (twice_remainder == factor && quotient % 2 == 1)) ++quotient;
    return {digits < 0 ? -quotient : quotient, wanted};
  }

  Decimal narrow() const {
    // Places are given up to make the digits fit; only when none are left is the number held at
    // the largest value.
    Wide fitted = scale > kMaxScale ? with_scale(kMaxScale) : *this;
    while (abs(fitted.digits) > kMaxDigits && fitted.scale > 0) fitted = with_scale(fitted.scale - 1);
    const auto magnitude = std::min<Int256>(abs(fitted.digits), kMaxDigits).convert_to<__int128>();
    return Decimal(digits < 0 ? -magnitude : magnitude, fitted.scale);
  }
};

Decimal::Decimal(__int128 digits, int scale) : digits_(digits), scale_(scale) {}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  auto [whole, fraction] = split_once(text, ".").value_or(std::pair(text, std::string_view()));
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (!std::ranges::all_of(whole, is_ascii_digit) || !std::ranges::all_of(fraction, is_ascii_digit)) {
    return std::nullopt;
  }

  Wide number{0, 0};
  for (const char digit : whole) {
    number.digits = number.digits * 10 + (digit - '0');
    if (number.digits > kMaxDigits) return std::nullopt;
  }
  // The whole part is within 96 bits by now, about 29 digits, so 38 more stay well inside 256 bits
  // however long the text is.
  for (const char digit : fraction.substr(0, kMaxScale + 10)) {
    number.digits = number.digits * 10 + (digit - '0');
    ++number.scale;
  }
  return negative ? -number.narrow() : number.narrow();
}

std::string Decimal::to_string() const {
  if (scale_ < 0 || scale_ > kMaxScale) {
    std::string text = fmt::format("{:0{}}", is_negative() ? -digits_ : digits_, scale_ + 1);
    if (scale_ > 0) text.insert(text.size() - scale_, ".");
    return is_negative() ? '-' + text : text;
  }
  // Written from the last digit back, at least one before the point: every usage row writes six of these.
  auto magnitude = static_cast<unsigned __int128>(digits_);
  if (is_negative()) magnitude = -magnitude;
  char text[80];
  char* const end = text + sizeof text;
  char* at = end;
  int written = 0;
  do {
    // Digits 5 at scale 2 are written as 5, 0, the point, then 0, which reads 0.05.
    if (written == scale_ && scale_ > 0) *--at = '.';
    *--at = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
    ++written;
  } while (magnitude != 0 || written <= scale_);
  if (is_negative()) *--at = '-';
  return std::string(at, end);
}

double Decimal::to_double() const { return parse_number<double>(to_string()).value_or(0); }

Decimal Decimal::normalized() const {
  Decimal number = *this;
  for (; number.scale_ > 0 && number.digits_ % 10 == 0; --number.scale_) number.digits_ /= 10;
  return number;
}

Decimal Decimal::rounded(int places) const { return Wide::of(*this).with_scale(places).narrow(); }

Decimal Decimal::divided_by_power_of_ten(int exponent) const {
  if (is_zero()) return {};
  __int128 digits = digits_;
  // Trailing zeros absorb the exponent first: 2.50 by 6 turns 250 into 25 with 5 left, so the
  // scale is 2 + 5 = 7, or 0.0000025.
  for (; exponent > 0 && digits % 10 == 0; --exponent) digits /= 10;
  return Wide{digits, scale_ + exponent}.narrow();
}

Decimal operator+(Decimal a, Decimal b) {
  using Wide = Decimal::Wide;
  // At the larger scale neither side is rounded: 1.5 + 0.25 adds 150 and 25.
  const int scale = std::max(a.scale_, b.scale_);
  return Wide{Wide::of(a).with_scale(scale).digits + Wide::of(b).with_scale(scale).digits, scale}.narrow();
}

Decimal operator*(Decimal a, Decimal b) {
  if (a.is_zero() || b.is_zero()) return {};
  return Decimal::Wide{Int256(a.digits_) * Int256(b.digits_), a.scale_ + b.scale_}.narrow();
}

std::strong_ordering operator<=>(Decimal a, Decimal b) {
  using Wide = Decimal::Wide;
  const int scale = std::max(a.scale_, b.scale_);
  return Wide::of(a).with_scale(scale).digits.compare(Wide::of(b).with_scale(scale).digits) <=> 0;
}

}  // namespace quilvane

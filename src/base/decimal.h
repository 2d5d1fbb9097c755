// Exact decimal numbers, for money.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilvane {

/// A 96-bit integer with up to 28 decimal places. Trailing zeros are kept: 1.50 prints as "1.50" and
/// equals 1.5. A result with too many digits is rounded half to even; one that is too large is held at the
/// largest value.
class Decimal {
 public:
  Decimal() = default;
  /// `digits` times ten to the power of minus `scale`.
  explicit Decimal(__int128 digits, int scale = 0);

  /// An optional sign and digits with at most one point among them.
  static std::optional<Decimal> parse(std::string_view text);

  std::string to_string() const;
  double to_double() const;
  bool is_zero() const { return digits_ == 0; }
  bool is_negative() const { return digits_ < 0; }

  /// Without trailing zeros.
  Decimal normalized() const;
  /// With exactly `places` decimal places.
  Decimal rounded(int places) const;
  /// Divided by ten to the power of `exponent`, gaining only the places that the quotient needs.
  Decimal divided_by_power_of_ten(int exponent) const;

  Decimal operator-() const { return Decimal(-digits_, scale_); }
  Decimal& operator+=(Decimal other) { return *this = *this + other; }
  friend Decimal operator+(Decimal a, Decimal b);
  friend Decimal operator-(Decimal a, Decimal b) { return a + -b; }
  friend Decimal operator*(Decimal a, Decimal b);
  friend std::strong_ordering operator<=>(Decimal a, Decimal b);
  friend bool operator==(Decimal a, Decimal b) { return (a <=> b) == 0; }

 private:
  /// The same number with room for any intermediate result.
  struct Wide;

  __int128 digits_ = 0;
  int scale_ = 0;
};

}  // namespace quilvane

/*
 * Converts primitive values to text and back. Encoder writes its value into its own buffer and
 * returns a view of it, using shortest_float for finite floating point numbers. The parsers check
 * the whole input against their own grammar before handing it to the standard library, so trailing
 * characters are errors. The spellings NaN, Infinity and -Infinity written by Encoder are accepted
 * by parse_f64.
 */
#include "qelvo_vennic_types/primitive.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qelvo_vennic_types {

std::string shortest_float(double v, bool is_f32) {
    // Zero is handled apart so that it keeps its sign and does not pass through the digit layout
    // below.
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Narrowing first matters for 32-bit values: 0.1f gives the digits 1 this way, but as a double
    // it would give 0.10000000149011612.
    auto res = is_f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                      std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string out;
    if (sci.front() == '-') {
        out = "-";
        sci.erase(0, 1);
    }
    auto e = sci.find('e');
    int exp10 = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int n = static_cast<int>(digits.size());
    int k = exp10 - n + 1;  // value = digits * 10^k
    // p is the number of digits before the decimal point. For 1234.5 the digits are 12345, n is 5,
    // exp10 is 3, k is -1 and p is 4.
    int p = n + k;
    // Larger values of p switch to exponent form. As a double, 1e15 has p 16 and prints as
    // 1000000000000000.0, while 1e16 has p 17 and prints as 1e16.
    int limit = is_f32 ? 13 : 16;
    if (k >= 0 && p <= limit) {
        out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (0 < p && p <= limit) {
        out += digits.substr(0, static_cast<std::size_t>(p)) + "." +
               digits.substr(static_cast<std::size_t>(p));
    } else if (-5 < p && p <= 0) {
        // 0.000012 has p -4, so four zeros follow the point. 0.000001 has p -5 and falls through
        // to 1e-6.
        out += "0." + std::string(static_cast<std::size_t>(-p), '0') + digits;
    } else {
        out += digits.substr(0, 1);
        if (n > 1) out += "." + digits.substr(1);
        out += "e" + std::to_string(p - 1);
    }
    return out;
}

// The returned view points into buf_, so it is valid only until the next encode() call or the end
// of the encoder's life.
std::string_view Encoder::encode() {
    std::visit(
        [this](auto v) {
            using T = decltype(v);
            // bool must be tested before the integral branch, since it is an integral type too and
            // would come out as 1 or 0.
            if constexpr (std::is_same_v<T, bool>) {
                buf_ = v ? "true" : "false";
            } else if constexpr (std::is_integral_v<T>) {
                buf_ = std::to_string(v);
            } else {
                if (std::isnan(v)) {
                    buf_ = "NaN";
                } else if (std::isinf(v)) {
                    buf_ = v > 0 ? "Infinity" : "-Infinity";
                } else {
                    buf_ = shortest_float(static_cast<double>(v), std::is_same_v<T, float>);
                }
            }
        },
        v_);
    return buf_;
}

std::expected<std::int32_t, PrimitiveParseError> parse_i32(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(PrimitiveParseError("i32"));
    // from_chars accepts a leading minus but not a plus, so the plus is dropped. The digit check
    // above has already refused empty text and doubled signs such as "+-5". What can still fail is
    // the range, as with 2147483648.
    std::string s(text.front() == '+' ? text.substr(1) : text);
    std::int32_t v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size())
        return std::unexpected(PrimitiveParseError("i32"));
    return v;
}

std::expected<double, PrimitiveParseError> parse_f64(std::string_view text) {
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    const PrimitiveParseError err("f64");
    std::string_view body = text;
    bool neg = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        neg = body.front() == '-';
        body.remove_prefix(1);
    }
    std::string lower(body);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // These spellings ignore case and take either sign, so "-INF" gives negative infinity.
    if (lower == "inf" || lower == "infinity")
        return neg ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    // Grammar: digits with an optional point (a digit on at least one side), optional exponent.
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])))
            ++i, ++frac_digits;
    }
    // Accepts "5." and ".5" but refuses "" and ".".
    if (int_digits + frac_digits == 0) return std::unexpected(err);
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])))
            ++i, ++exp_digits;
        // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
        if (exp_digits == 0) return std::unexpected(err);
    }
    // Refuses leftovers such as "1.5x". The scan also keeps out forms that strtod itself would
    // take, such as hexadecimal numbers and leading spaces.
    if (i != body.size()) return std::unexpected(err);
    // strtod rounds correctly and saturates out-of-range magnitudes to infinity or zero.
    std::string s(body);
    // The copy supplies the terminating null that strtod needs. The sign was removed earlier and
    // is applied to the result, so "-0" yields negative zero.
    double v = std::strtod(s.c_str(), nullptr);
    return neg ? -v : v;
}

}  // namespace qelvo_vennic_types

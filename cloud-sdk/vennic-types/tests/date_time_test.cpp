/*
 * Pins how DateTime converts between numbers, system time and text, and how epoch_seconds reads
 * and writes decimal timestamps. Text cases sit in tables, and a loop in the same test turns each
 * result, success or failure, into one string and compares it with the expected one, so the exact
 * error wording is part of the contract. The tests share no state and can run in any order.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qelvo_vennic_types/date_time.hpp"

namespace {

using namespace qelvo_vennic_types;
using F = DateTimeFormat;

// Nanoseconds are appended because display() stops at microseconds: 18.123456789123 shows as
// 18.123456, and only the suffix 123456789 proves that the finer digits were kept. Failures become
// text too, so one table can hold both outcomes.
std::string parse_text(std::string_view text, F format) {
    auto r = DateTime::from_str(text, format);
    return r ? r->display() + " " + std::to_string(r->subsec_nanos())
             : "error: " + r.error().display();
}

TEST(DateTime, ConversionsAtTheEdges) {
    // Sub-second nanoseconds count forward from the second below, even before 1970: -1 ms is
    // second -1 plus 999,000,000 ns.
    auto m = DateTime::from_millis(-1);
    EXPECT_EQ(m.secs(), -1);
    EXPECT_EQ(m.subsec_nanos(), 999'000'000u);
    EXPECT_EQ(*m.to_millis(), -1);
    // Doubles without a matching time do not fail: NaN becomes the epoch and infinity saturates at
    // the largest second.
    EXPECT_EQ(DateTime::from_secs_f64(std::nan("")), DateTime(0, 0));
    EXPECT_EQ(DateTime::from_secs_f64(INFINITY),
              DateTime(std::numeric_limits<std::int64_t>::max(), 0));
    // The whole part is floored, not cut towards zero, so -1.5 is second -2 plus half a second.
    EXPECT_EQ(DateTime::from_secs_f64(-1.5), DateTime(-2, 500'000'000));
    // A fraction of 1.0 carries into the seconds, giving 4. The next case amounts to 999,999,999.9
    // ns, which is cut rather than rounded, as rounding would reach a full second.
    EXPECT_EQ(DateTime::from_fractional_secs(3, 1.0), DateTime(4, 0));
    EXPECT_EQ(DateTime::from_fractional_secs(3, 0.9999999999), DateTime(3, 999'999'999));
    // The constructor does not carry: one billion nanoseconds is outside its range and panics.
    EXPECT_THROW(DateTime(0, 1'000'000'000), Panic);
    // Seconds cover a wider span than milliseconds in 64 bits, so to_millis() can fail and returns
    // an expected.
    EXPECT_EQ(DateTime(std::numeric_limits<std::int64_t>::max(), 0).to_millis().error().display(),
              "DateTime value too large to fit into i64 epoch millis");
    // A negative time with a fraction shows whether both directions agree on flooring.
    auto back = DateTime::from_system_time(*DateTime(-2, 500'000'000).to_system_time());
    EXPECT_EQ(back, DateTime(-2, 500'000'000));
}

TEST(DateTime, Rfc3339) {
    struct Case {
        std::string_view text;
        F format;
        std::string expected;  // display and nanoseconds, or the error text
    };
    // Offsets are subtracted to reach UTC: 16:39:57-08:00 becomes 00:39:57 on the next day. Second
    // 60 passes when the UTC time is 23:59 on 31 December and is folded to 59.999999999, but on 30
    // December it is an error. Digits after the ninth are dropped. Rfc3339Utc demands a capital Z,
    // so a lowercase z gets the offset error, while Rfc3339Offset takes it. A two-digit year moves
    // the T from index 10 to index 8, hence the separator error. Month 13 fails the range check,
    // month 00 already fails to parse.
    const Case cases[] = {
        // The examples of RFC 3339 section 5.8.
        {"1985-04-12T23:20:50.52Z", F::Rfc3339Utc, "1985-04-12T23:20:50.52Z 520000000"},
        {"1996-12-19T16:39:57-08:00", F::Rfc3339Offset, "1996-12-20T00:39:57Z 0"},
        {"1990-12-31T23:59:60Z", F::Rfc3339Utc, "1990-12-31T23:59:59.999999Z 999999999"},
        {"1990-12-31T15:59:60-08:00", F::Rfc3339Offset, "1990-12-31T23:59:59.999999Z 999999999"},
        {"1937-01-01T12:00:27.87+00:20", F::Rfc3339Offset, "1937-01-01T11:40:27.87Z 870000000"},
        {"2019-12-16T23:48:18Z", F::Rfc3339Utc, "2019-12-16T23:48:18Z 0"},
        {"2019-12-16T23:48:18+01:00", F::Rfc3339Offset, "2019-12-16T22:48:18Z 0"},
        {"2019-12-16t23:48:18z", F::Rfc3339Offset, "2019-12-16T23:48:18Z 0"},
        {"2019-12-16T23:48:18.123456789123Z", F::Rfc3339Utc,
         "2019-12-16T23:48:18.123456Z 123456789"},
        {"2016-12-31T23:59:60Z", F::Rfc3339Utc, "2016-12-31T23:59:59.999999Z 999999999"},
        {"2019-12-16T23:48:18+01:00", F::Rfc3339Utc,
         "error: invalid date-time: Vennic does not support timezone offsets in RFC-3339 date "
         "times"},
        {"2019-12-16t23:48:18z", F::Rfc3339Utc,
         "error: invalid date-time: Vennic does not support timezone offsets in RFC-3339 date "
         "times"},
        {"2019-12-16 23:48:18Z", F::Rfc3339Utc,
         "error: invalid date-time: RFC-3339 only allows `T` as a separator for date-time values"},
        {"2016-12-30T23:59:60Z", F::Rfc3339Utc,
         "error: invalid date-time: invalid RFC-3339 date-time: second must be in the range 0..=59 "
         "because leap "
         "seconds are not supported"},
        {"2019-02-29T00:00:00Z", F::Rfc3339Utc,
         "error: invalid date-time: invalid RFC-3339 date-time: day must be in the range 1..=28"},
        {"2019-13-01T00:00:00Z", F::Rfc3339Utc,
         "error: invalid date-time: invalid RFC-3339 date-time: month must be in the range 1..=12"},
        {"2019-00-01T00:00:00Z", F::Rfc3339Utc,
         "error: invalid date-time: invalid RFC-3339 date-time: the 'month' component could not be "
         "parsed"},
        {"2019-12-16T24:00:00Z", F::Rfc3339Utc,
         "error: invalid date-time: invalid RFC-3339 date-time: hour must be in the range 0..=23"},
        {"2019-12-16T23:48:18.Z", F::Rfc3339Utc,
         "error: invalid date-time: invalid RFC-3339 date-time: the 'subsecond' component could "
         "not be parsed"},
        {"2019-12-16T23:48:18ZZ", F::Rfc3339Utc,
         "error: invalid date-time: invalid RFC-3339 date-time: unexpected trailing characters; "
         "the end of input "
         "was expected"},
        {"19-12-16T23:48:18Z", F::Rfc3339Utc,
         "error: invalid date-time: RFC-3339 only allows `T` as a separator for date-time values"},
        {"", F::Rfc3339Utc,
         "error: invalid date-time: Vennic does not support timezone offsets in RFC-3339 date "
         "times"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the streamed
    // input tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(parse_text(c.text, c.format), c.expected) << c.text;
}

TEST(DateTime, HttpDate) {
    struct Case {
        std::string_view text;
        std::string expected;
    };
    // The weekday is not checked, so "Xyz" passes, but month names are case-sensitive. Outer
    // spaces are ignored. A fraction may have up to three digits: .12 means 120 ms, four digits
    // break the expected shape, and a bare dot leaves an empty number to parse. Days are checked
    // against the month, so 31 April is refused.
    const Case cases[] = {
        {"Tue, 29 Apr 2014 18:30:38 GMT", "2014-04-29T18:30:38Z 0"},
        {"Mon, 01 Jan 0001 00:00:00 GMT", "0001-01-01T00:00:00Z 0"},
        {"Xyz, 01 Jan 0001 00:00:00 GMT", "0001-01-01T00:00:00Z 0"},
        {"Tue, 29 Apr 2014 18:30:38.12 GMT", "2014-04-29T18:30:38.12Z 120000000"},
        {"  Tue, 29 Apr 2014 18:30:38 GMT ", "2014-04-29T18:30:38Z 0"},
        {"Mon, 01 jan 0001 00:00:00 GMT", "error: invalid date-time: invalid month:  jan "},
        {"Tue, 29 Apr 2014 18:30:38. GMT", "error: failed to parse int"},
        {"Tue, 29 Apr 2014 18:30:38.1234 GMT",
         "error: invalid date-time: incorrectly shaped string"},
        {"Tue, 29 Apr 2014 25:30:38 GMT",
         "error: invalid date-time: time components are out of range: hour must be in the range "
         "0..=23"},
        {"Tue, 31 Apr 2014 18:30:38 GMT",
         "error: invalid date-time: date components are out of range: day must be in the range "
         "1..=30"},
        {"Tue, 29 Apr 2014 18:30:38 G\xC3\x84T",
         "error: invalid date-time: date-time must be ASCII"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_text(c.text, F::HttpDate), c.expected) << c.text;
    // Writing drops sub-seconds; the earliest date round-trips unchanged.
    EXPECT_EQ(*DateTime(1398796238, 500'000'000).fmt(F::HttpDate), "Tue, 29 Apr 2014 18:30:38 GMT");
    EXPECT_EQ(*DateTime::from_str("Mon, 01 Jan 0001 00:00:00 GMT", F::HttpDate)->fmt(F::HttpDate),
              "Mon, 01 Jan 0001 00:00:00 GMT");
}

TEST(DateTime, EpochSeconds) {
    struct Case {
        std::string_view text;
        std::string expected;
    };
    // Digits are required on both sides of a dot, and a leading plus is accepted but not written
    // back. The fraction is limited by its length, not its value: ten digits fail even though the
    // last is a zero.
    const Case cases[] = {
        {"+12.05", "12.05"},
        {"-1.5", "-1.5"},
        {"0.000000001", "0.000000001"},
        {"12", "12"},
        {"1.", "error: failed to parse int"},
        {".5", "error: failed to parse int"},
        {"+", "error: failed to parse int"},
        {"1.-5", "error: invalid date-time: invalid epoch-seconds timestamp"},
        {"1.1234567890", "error: invalid date-time: decimal is longer than 9 digits"},
    };
    // Successful cases go through parse and then format, so they cover both directions at once.
    for (const auto& c : cases) {
        auto r = epoch_seconds::parse(c.text);
        EXPECT_EQ(r ? epoch_seconds::format(*r) : "error: " + r.error().display(), c.expected)
            << c.text;
    }
    auto minus = *epoch_seconds::parse("-1.5");
    EXPECT_EQ(minus.secs(), -1);
    EXPECT_EQ(minus.subsec_nanos(), 500'000'000u);
}

TEST(DateTime, WritingOutOfRange) {
    // The first second of year 10000, one past the largest timestamp that the error text allows.
    DateTime year10000(253'402'300'800, 0);
    EXPECT_EQ(
        year10000.fmt(F::Rfc3339Utc).error().display(),
        "date-time cannot be formatted since it is out of range: RFC-3339 timestamps support dates "
        "between "
        "0001-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z. timestamp must be in the range "
        "-377705116800..=253402300799");
    // display() cannot fail, so it falls back to plain epoch seconds where the RFC 3339 text
    // cannot be written.
    EXPECT_EQ(year10000.display(), "253402300800");
    // One second before 0001-01-01T00:00:00, the lower bound for HTTP dates.
    EXPECT_EQ(DateTime(-62'135'596'801, 0).fmt(F::HttpDate).error().display(),
              "date-time cannot be formatted since it is out of range: HTTP dates support dates "
              "between Mon, 01 Jan "
              "0001 00:00:00 GMT and Fri, 31 Dec 9999 23:59:59.999 GMT. HTTP dates cannot be "
              "before the year 0001");
    // 999 ns is less than one microsecond, the smallest step written, so the fraction vanishes
    // together with its dot.
    EXPECT_EQ(*DateTime(0, 999).fmt(F::Rfc3339Utc), "1970-01-01T00:00:00Z");
}

}  // namespace

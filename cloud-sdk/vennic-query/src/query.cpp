/*
 * Writes parameters as query text in three ways and fills in default request headers. The form
 * writers share one string: the constructor starts it with Action and Version, and each later
 * value adds its own "&key=value", so the order of calls is the order in the body. Dotted keys are
 * built before the value is written and go out as given, with only the value percent-encoded. The
 * URI writer encodes both key and value, and the plain writer neither.
 */
#include "qelvo_vennic_query/query.hpp"

#include <cmath>

#include "qelvo_vennic_types/primitive.hpp"

namespace qelvo_vennic_query {

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The bytes must be unsigned: as a negative char, a byte from 0x80 up would give an index
    // outside kHex.
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High half first: 0xC3 gives "C" and then "3", so "%C3".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

void QueryValueWriter::string(std::string_view text) && {
    output_->push_back('&');
    output_->append(key_);
    output_->push_back('=');
    output_->append(percent_encode(text));
}

void QueryValueWriter::number(qelvo_vennic_types::Number n) && {
    using namespace qelvo_vennic_types;
    std::string text;
    if (auto* p = std::get_if<PosInt>(&n))
        text = std::to_string(p->value);
    else if (auto* m = std::get_if<NegInt>(&n))
        text = std::to_string(m->value);
    else {
        double v = std::get<Float>(n).value;
        text = std::isnan(v)   ? "NaN"
               : std::isinf(v) ? (v > 0 ? "Infinity" : "-Infinity")
                               : std::string(Encoder(v).encode());
    }
    // The string method can be called only on an rvalue, hence the move. It also percent-encodes
    // the number, so a plus sign would go out as %2B.
    std::move(*this).string(text);
}

// For the key "Tags", the second entry is "Tags.2" when flattened, "Tags.Entry.2" with the member
// name "Entry", and "Tags.member.2" otherwise. Flattening wins over a member name. The number is
// used up by the call itself, even if no value is written through the result.
QueryValueWriter QueryListWriter::entry() {
    std::string key = key_ + ".";
    if (flattened_)
        key += std::to_string(next_number_);
    else if (member_name_)
        key += *member_name_ + "." + std::to_string(next_number_);
    else
        key += "member." + std::to_string(next_number_);
    ++next_number_;
    return QueryValueWriter(*output_, std::move(key));
}

// The counter starts at 1 and only entry raises it, so 1 here means that no entry was asked for.
void QueryListWriter::finish() && {
    // An empty list is still sent, as an empty parameter.
    if (next_number_ == 1) output_->append("&" + key_ + "=");
}

QueryWriter::QueryWriter(std::string& output, std::string_view action, std::string_view version)
    : output_(&output) {
    output_->append("Action=" + percent_encode(action) + "&Version=" + percent_encode(version));
}

}  // namespace qelvo_vennic_query

namespace qelvo_vennic_http::query_writer {

QueryWriter::QueryWriter(const qelvo_vennic_runtime_api::http::Uri& uri) {
    if (uri.scheme()) prefix_ = *uri.scheme() + "://";
    if (uri.authority()) prefix_ += *uri.authority();
    if (uri.path_and_query()) {
        path_text_ = *uri.path_and_query();
        // A URI with a host needs at least "/" before a query can be added.
        if (path_text_.empty() && uri.authority()) path_text_ = "/";
    } else if (uri.authority()) {
        path_text_ = "/";
    }
    // Picks what insert writes before the first new pair: "?" without a query, "&" after an
    // existing one, and nothing when the text ends in a bare "?", which already does the job.
    auto q = path_text_.find('?');
    if (q == std::string::npos)
        separator_ = '?';
    else if (q + 1 < path_text_.size())
        separator_ = '&';
}

std::expected<QueryWriter, qelvo_vennic_runtime_api::http::HttpError> QueryWriter::new_from_string(
    std::string_view uri) {
    auto parsed = qelvo_vennic_runtime_api::http::Uri::parse(uri);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return QueryWriter(*parsed);
}

void QueryWriter::clear_params() {
    auto q = path_text_.find('?');
    if (q == std::string::npos) return;
    // The question mark is cut off too, so the separator must go back to "?" for the next insert.
    path_text_.resize(q);
    separator_ = '?';
}

void QueryWriter::insert(std::string_view key, std::string_view value) {
    if (separator_) path_text_.push_back(*separator_);
    separator_ = '&';
    path_text_ +=
        qelvo_vennic_query::percent_encode(key) + "=" + qelvo_vennic_query::percent_encode(value);
}

std::string QueryWriter::build_uri() const {
    return prefix_ + path_text_;
}

std::string QueryWriter::build_query() const {
    auto q = path_text_.find('?');
    return q == std::string::npos ? std::string() : path_text_.substr(q + 1);
}

}  // namespace qelvo_vennic_http::query_writer

namespace qelvo_vennic_http::query {

void Writer::push_kv(std::string_view key, std::string_view value) {
    output_->push_back(separator_);
    separator_ = '&';
    output_->append(key);
    output_->push_back('=');
    output_->append(value);
}

}  // namespace qelvo_vennic_http::query

namespace qelvo_vennic_http::header {

std::expected<void, qelvo_vennic_runtime_api::http::HttpError> set_request_header_if_absent(
    qelvo_vennic_runtime_api::http::Request& request, std::string_view name,
    std::string_view value) {
    namespace http = qelvo_vennic_runtime_api::http;
    auto n = http::header_name(name);
    if (!n) return std::unexpected(std::move(n.error()));
    // A header that is already there ends the call with success before the value is checked, so a
    // bad value is reported only when it would be set.
    if (request.headers().contains(*n)) return {};
    auto v = http::header_value(value);
    if (!v) return std::unexpected(std::move(v.error()));
    request.headers_mut().insert(*n, *v);
    return {};
}

}  // namespace qelvo_vennic_http::header

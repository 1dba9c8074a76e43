/*
 * Builds compact JSON text by appending it straight to a string the caller owns. The value, object
 * and array writers all point at that one string, so text lands in the order of the calls. A
 * nested container must therefore be finished before its parent takes another key or value, and
 * the string must outlive its writers.
 */
#include "qelvo_vennic_json/serialize.hpp"

#include <cmath>

#include "qelvo_vennic_json/escape.hpp"
#include "qelvo_vennic_types/primitive.hpp"

namespace qelvo_vennic_json::serialize {

void JsonValueWriter::string(std::string_view text) {
    output_->push_back('"');
    output_->append(escape::escape_string(text).view());
    output_->push_back('"');
}

// Copies the text as it is, so it must hold no quote, backslash or control byte.
void JsonValueWriter::string_unchecked(std::string_view text) {
    output_->push_back('"');
    output_->append(text);
    output_->push_back('"');
}

void JsonValueWriter::number(qelvo_vennic_types::Number n) {
    using namespace qelvo_vennic_types;
    // Integers are printed from their own type and lose no digits by passing through a double.
    if (auto* p = std::get_if<PosInt>(&n)) {
        output_->append(std::to_string(p->value));
    } else if (auto* m = std::get_if<NegInt>(&n)) {
        output_->append(std::to_string(m->value));
    } else {
        // JSON has no literals for NaN and the infinities, so they go out as quoted strings.
        double v = std::get<Float>(n).value;
        if (std::isnan(v))
            string_unchecked("NaN");
        else if (std::isinf(v))
            string_unchecked(v > 0 ? "Infinity" : "-Infinity");
        else
            output_->append(Encoder(v).encode());
    }
}

JsonObjectWriter JsonValueWriter::start_object() {
    return JsonObjectWriter(*output_);
}

JsonArrayWriter JsonValueWriter::start_array() {
    return JsonArrayWriter(*output_);
}

JsonObjectWriter::JsonObjectWriter(std::string& output) : output_(&output) {
    output_->push_back('{');
}

JsonValueWriter JsonObjectWriter::key(std::string_view name) {
    // The comma goes before each key but the first, so finish has no trailing comma to remove.
    if (started_) output_->push_back(',');
    started_ = true;
    output_->push_back('"');
    output_->append(escape::escape_string(name).view());
    output_->append("\":");
    return JsonValueWriter(*output_);
}

void JsonObjectWriter::finish() {
    output_->push_back('}');
}

JsonArrayWriter::JsonArrayWriter(std::string& output) : output_(&output) {
    output_->push_back('[');
}

JsonValueWriter JsonArrayWriter::value() {
    if (started_) output_->push_back(',');
    started_ = true;
    return JsonValueWriter(*output_);
}

void JsonArrayWriter::finish() {
    output_->push_back(']');
}

}  // namespace qelvo_vennic_json::serialize

#pragma once
// Compact JSON appended to a caller's buffer; no whitespace is ever written.

#include <string>
#include <string_view>

#include "qelvo_vennic_types/number.hpp"

namespace qelvo_vennic_json::serialize {

class JsonObjectWriter;
class JsonArrayWriter;

/// Writes exactly one value.
class JsonValueWriter {
  public:
    explicit JsonValueWriter(std::string& output) : output_(&output) {}
    void string(std::string_view text);
    /// For text the caller knows needs no escaping.
    void string_unchecked(std::string_view text);
    void number(qelvo_vennic_types::Number n);
    JsonObjectWriter start_object();
    JsonArrayWriter start_array();

  private:
    std::string* output_;
};

class JsonObjectWriter {
  public:
    explicit JsonObjectWriter(std::string& output);
    JsonValueWriter key(std::string_view name);
    void finish();

  private:
    std::string* output_;
    bool started_ = false;
};

class JsonArrayWriter {
  public:
    explicit JsonArrayWriter(std::string& output);
    JsonValueWriter value();
    void finish();

  private:
    std::string* output_;
    bool started_ = false;
};

}  // namespace qelvo_vennic_json::serialize

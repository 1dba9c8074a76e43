#pragma once
// Documents (JSON-like values) and the endpoint that endpoint resolution yields.

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_vennic_types {

/// A self-describing value: object, array, number, text, flag or null.
class Document {
  public:
    using Object = std::map<std::string, Document>;
    using Array = std::vector<Document>;
    struct Null {
        friend bool operator==(Null, Null) { return true; }
    };

    Document() : v_(Null{}) {}
    Document(Object o) : v_(std::move(o)) {}
    Document(Array a) : v_(std::move(a)) {}
    Document(double n) : v_(n) {}
    Document(std::string s) : v_(std::move(s)) {}
    Document(const char* s) : v_(std::string(s)) {}
    Document(bool b) : v_(b) {}

    const Object* as_object() const { return std::get_if<Object>(&v_); }
    const Array* as_array() const { return std::get_if<Array>(&v_); }
    const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    const double* as_number() const { return std::get_if<double>(&v_); }
    const bool* as_bool() const { return std::get_if<bool>(&v_); }
    bool is_null() const { return std::holds_alternative<Null>(v_); }
    std::string debug() const;
    friend bool operator==(const Document& a, const Document& b);

  private:
    std::variant<Null, bool, double, std::string, Array, Object> v_;
};

/// The endpoint that endpoint resolution yields.
struct Endpoint {
    static constexpr std::string_view type_name = "qelvo_vennic_types::endpoint::Endpoint";

    std::string url;
    /// Header name to its values in the order added; the map order is unspecified.
    std::map<std::string, std::vector<std::string>> headers;
    std::map<std::string, Document> properties;

    class Builder;
    static Builder builder();
    std::string debug() const;
};

class Endpoint::Builder {
  public:
    Builder& url(std::string u) {
        url_ = std::move(u);
        return *this;
    }
    Builder& header(std::string name, std::string value) {
        headers_[std::move(name)].push_back(std::move(value));
        return *this;
    }
    Builder& property(std::string name, Document value) {
        properties_.insert_or_assign(std::move(name), std::move(value));
        return *this;
    }
    /// Panics "URL was unset" without a URL.
    Endpoint build();

  private:
    std::optional<std::string> url_;
    std::map<std::string, std::vector<std::string>> headers_;
    std::map<std::string, Document> properties_;
};
inline Endpoint::Builder Endpoint::builder() {
    return Builder();
}

}  // namespace qelvo_vennic_types

#pragma once
// Entity and character references of XML text and attribute values.

#include <expected>
#include <string>
#include <string_view>

namespace qelvo_vennic_xml {
namespace decode {
class XmlDecodeError;
}

/// Text that is either a slice of the input (nothing to decode) or a new owned copy.
class CowStr {
  public:
    CowStr() = default;
    explicit CowStr(std::string_view borrowed) : view_(borrowed) {}
    explicit CowStr(std::string owned) : owned_(std::move(owned)), is_owned_(true) {}
    CowStr(const CowStr& o) { *this = o; }
    CowStr& operator=(const CowStr& o) {
        owned_ = o.owned_;
        view_ = o.view_;
        is_owned_ = o.is_owned_;
        return *this;
    }
    std::string_view view() const { return is_owned_ ? std::string_view(owned_) : view_; }
    bool is_owned() const { return is_owned_; }
    std::string into_owned() const { return std::string(view()); }
    bool operator==(std::string_view s) const { return view() == s; }

  private:
    std::string owned_;
    std::string_view view_;
    bool is_owned_ = false;
};

}  // namespace qelvo_vennic_xml

namespace qelvo_vennic_xml::unescape {

/// Decodes the five named entities and decimal and hexadecimal character references; the text
/// itself, not copied, when it holds no ampersand.
std::expected<CowStr, decode::XmlDecodeError> unescape(std::string_view text);

}  // namespace qelvo_vennic_xml::unescape

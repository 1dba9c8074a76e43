// The XML decoder: scopes over children, data reads with references, name matching, errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelvo_vennic_xml/decode.hpp"

namespace {

using namespace qelvo_vennic_xml::decode;
using qelvo_vennic_xml::unescape::unescape;

// Meant for text that is valid UTF-8, because the result is dereferenced even when the expectation
// fails. The text must outlive the document, which reads from it.
Document doc(std::string_view text) {
    auto d = Document::try_from(text);
    EXPECT_TRUE(d.has_value());
    return std::move(*d);
}

// Names of the root's children, each read as far as `read` says: 0 nothing, 1 its data.
std::vector<std::string> children(std::string_view text, int read = 0) {
    auto d = doc(text);
    // The document is declared first so that it outlives the root, whose destructor still reads
    // from it.
    auto root = d.root_element();
    // An expectation and an early return, because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(root.has_value()) << (root ? "" : root.error().display());
    std::vector<std::string> out;
    if (!root) return out;
    // Each child is destroyed at the end of its pass, before the root looks for the next one. That
    // destructor skips what the pass left unread.
    while (auto child = root->next_tag()) {
        std::string name(child->start_el().name.local);
        if (read == 1) {
            auto data = try_data(*child);
            name += "=" + (data ? std::string(data->view()) : data.error().display());
        }
        out.push_back(name);
    }
    return out;
}

TEST(XmlDecoder, NoRootElement) {
    // The last text does have a root, but its attribute value cannot be decoded, which ends in the
    // same message as having none.
    for (std::string_view text : {"", "<?xml version=\"1.0\"?>", "<!-- a --> <!-- b -->",
                                  "\xEF\xBB\xBF", "<r a=\"&bogus;\"><x/></r>"}) {
        auto d = doc(text);
        auto root = d.root_element();
        ASSERT_FALSE(root.has_value()) << text;
        EXPECT_EQ(root.error().kind(), XmlDecodeError::Kind::Custom);
        EXPECT_EQ(root.error().display(), "error parsing XML: no root element") << text;
    }
}

TEST(XmlDecoder, ChildrenInOrderWhateverIsLeftUnread) {
    const std::string_view text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE r [<!ENTITY e \"<x>\">]>\n"
        "<r xmlns=\"urn:x\">\n"
        "  <a><x>1</x><y><z/></y><!-- </a> --><![CDATA[</a>]]></a>\n"
        "  <b k=\"v&amp;w\">text</b>\n"
        "  <?pi </c>?><c/>\n"
        "</r>\n";
    // The "</a>" in the comment and in the CDATA section, and the "</c>" in the processing
    // instruction, must not end a scope.
    EXPECT_EQ(children(text), (std::vector<std::string>{"a", "b", "c"}));
    // The first three lines take 39, 33 and 18 bytes; two spaces and "<a>" then put "<x>" at
    // offset 95. Reading a's data fails there, yet b is still found because a's destructor skips
    // the rest of it.
    EXPECT_EQ(children(text, 1),
              (std::vector<std::string>{"a=error parsing XML: looking for a data element, found: "
                                        "ElementStart { prefix: \"\", local: \"x\", offset: 95 }",
                                        "b=text", "c="}));

    // An element holding one of the same name ends only at its own end tag.
    EXPECT_EQ(children("<a><a><a/>x</a><b/></a>"), (std::vector<std::string>{"a", "b"}));
    // Only local names are collected, so p:a and q:a both show as a.
    EXPECT_EQ(children("<p:r><p:a>1</p:a><q:a>2</q:a></p:r>", 1),
              (std::vector<std::string>{"a=1", "a=2"}));
}

TEST(XmlDecoder, StartElementsCarryDecodedAttributesDepthAndClosedFlag) {
    auto d = doc("<r><s:a  x = 'a&lt;b' s:y=\"&#x263A;\"/><b></b></r>");
    auto root = d.root_element();
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->start_el().depth, 0u);
    {
        // The inner block ends this child's life before the root is read again for b.
        auto a = root->next_tag();
        ASSERT_TRUE(a);
        const StartEl& el = a->start_el();
        EXPECT_TRUE(el.closed);
        EXPECT_EQ(el.depth, 1u);
        EXPECT_EQ(el.name.prefix, "s");
        ASSERT_EQ(el.attributes.size(), 2u);
        EXPECT_EQ(el.attributes[0].value, "a<b");
        EXPECT_TRUE(el.attributes[1].name.matches("s:y"));
        EXPECT_EQ(el.attributes[1].value, "\u263A");
        // An empty-element tag has no children, so the <b> that follows must not be taken for one,
        // nor may its content be read as data below.
        EXPECT_FALSE(a->next_tag());
        auto data = try_data(*a);
        ASSERT_TRUE(data);
        EXPECT_EQ(*data, "");
    }
    auto b = root->next_tag();
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->start_el().closed);
    // This element is not closed in its start tag; its own end tag arrives before any text and
    // gives the empty string.
    EXPECT_EQ(*try_data(*b), "");
}

TEST(XmlDecoder, DataAndReferences) {
    struct Case {
        std::string_view content;
        std::string_view want;  // decoded text, or the error's display
        bool ok;
    };
    // White space alone counts as data, a comment before the text is skipped, and a CDATA section
    // is passed over, which leaves an empty string. A plus sign before the digits of a numeric
    // reference is accepted. Names are matched with case, so Amp fails where amp works.
    const Case cases[] = {
        {"a&amp;b", "a&b", true},
        {"&#65;&#x42;&#+67;", "ABC", true},
        {"&lt;&gt;&quot;&apos;;x;", "<>\"';x;", true},
        {"&#x1F600;", "\xF0\x9F\x98\x80", true},
        {"plain", "plain", true},
        {"  ", "  ", true},
        {"<!-- c -->after", "after", true},
        {"<![CDATA[hidden]]>", "", true},
        {"", "", true},
        {"&foo;", "invalid XML escape: foo", false},
        {"&Amp;", "invalid XML escape: Amp", false},
        {"&;", "invalid XML escape: ", false},
        {"&lt", "invalid XML escape: unterminated pattern", false},
        {"a&amp;b&", "invalid XML escape: unterminated pattern", false},
        {"&#xD800;", "invalid XML escape: invalid char code: 55296", false},
        {"&#x110000;", "invalid XML escape: invalid char code: 1114112", false},
        {"&#12a;", "invalid XML escape: expected numeric escape in base 10; got: 12a", false},
        {"&#x;", "invalid XML escape: expected numeric escape in base 16; got: ", false},
        {"&#99999999999;",
         "invalid XML escape: expected numeric escape in base 10; got: 99999999999", false},
        {"<x>1</x>", "error parsing XML: looking for a data element, found: ", false},
        {"<<", "XML parse error", false},
    };
    for (const auto& c : cases) {
        // Declared before the document so that it lives longer; the document and the tokens refer
        // to its bytes.
        std::string text = "<r><v>" + std::string(c.content) + "</v></r>";
        auto d = doc(text);
        auto root = d.root_element();
        ASSERT_TRUE(root.has_value());
        auto v = root->next_tag();
        ASSERT_TRUE(v) << text;
        auto data = try_data(*v);
        // Has to stop the test on a mismatch, since the branches below read the value or the error
        // without checking again.
        ASSERT_EQ(data.has_value(), c.ok) << text;
        if (c.ok) {
            EXPECT_EQ(data->view(), c.want) << text;
        } else {
            // Compares only the beginning, because the message for a child element goes on with
            // the token's debug text.
            EXPECT_TRUE(data.error().display().starts_with(c.want))
                << text << " -> " << data.error().display();
        }
    }
}

// The slice saves a copy in the common case; a single reference is enough to make the result an
// owned string.
TEST(XmlDecoder, UnescapeBorrowsWithoutAmpersand) {
    auto plain = unescape("no references here");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->is_owned());
    auto decoded = unescape("x&amp;y");
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->is_owned());
}

TEST(XmlDecoder, NameMatching) {
    struct Case {
        std::string_view prefix, local, pattern;
        bool want;
    };
    // A pattern without a prefix accepts any prefix, one with a prefix needs the same one, and
    // case counts in both.
    const Case cases[] = {
        {"", "Code", "Code", true},     {"x", "Code", "Code", true},
        {"x", "Code", "x:Code", true},  {"", "Code", "x:Code", false},
        {"y", "Code", "x:Code", false}, {"x", "Codes", "Code", false},
        {"x", "Code", "code", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ((Name{c.prefix, c.local}.matches(c.pattern)), c.want)
            << c.prefix << ":" << c.local << " ~ " << c.pattern;
}

TEST(XmlDecoder, ByteOrderMarkAndInvalidUtf8) {
    // The byte order mark must not be taken for text outside the root element.
    EXPECT_EQ(children("\xEF\xBB\xBF<r><a>1</a></r>", 1), (std::vector<std::string>{"a=1"}));

    // In turn: a byte that can never lead a sequence, a lead byte followed by '<' instead of a
    // continuation, the surrogate D800 written in three bytes, and '/' in an overlong two-byte
    // form.
    for (std::string_view bad :
         {std::string_view("<r>\xFF</r>"), std::string_view("<r>\xC3</r>"),
          std::string_view("<r>\xED\xA0\x80</r>"), std::string_view("<r a='\xC0\xAF'/>")}) {
        auto d = Document::try_from(bad);
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().kind(), XmlDecodeError::Kind::Unhandled);
        EXPECT_EQ(d.error().display(), "error parsing XML");
        ASSERT_NE(d.error().source(), nullptr);
    }
}

TEST(XmlDecoder, SyntaxErrorsEndTheStream) {
    // Elements before the error are read; the error ends the scope's children.
    EXPECT_EQ(children("<r><a>1</a><b x=1/><c/></r>"), (std::vector<std::string>{"a"}));
    // The text ends inside the tag, so b never becomes a start element and is not listed.
    EXPECT_EQ(children("<r><a>1</a><b"), (std::vector<std::string>{"a"}));
    // The root's scope ends at the first </r>, so the stray second one is not read here.
    EXPECT_EQ(children("<r><a/></r></r><z/>"), (std::vector<std::string>{"a"}));

    // Reading the document directly, without a scope, does reach the stray end tag.
    auto d = doc("<r>text</r></r>");
    std::vector<std::string> seen;
    while (auto item = d.next()) {
        if (!*item) {
            EXPECT_EQ(item->error().kind(), XmlDecodeError::Kind::InvalidXml);
            EXPECT_EQ(item->error().display(), "XML parse error");
            ASSERT_NE(item->error().source(), nullptr);
            seen.push_back("error: " + item->error().source()->display());
        } else {
            seen.push_back(std::to_string((**item).second));
        }
    }
    // The numbers are depths: the start tag, its '>', the text and the end tag. The second </r>
    // begins at offset 11, hence column 12, and the loop ends because nothing follows an error.
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "1", "0",
                                              "error: end tag without a start tag at 1:12"}));
}

}  // namespace

// The tag parser and its elements: tree shape, attributes, entities, whitespace, leniency, and
// input that must neither crash nor recurse.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "devices/tag_element.h"
#include "devices/tag_parser.h"
#include "platform/text.h"

using vt4::devices::CTagElement;
using vt4::devices::CTagParser;
using vt4::devices::DecodeTagEntities;

using vt4::platform::U16;

namespace {

// Compact shape of a tree: element name(children...), text nodes quoted.
std::string Shape(const CTagElement& e) {
  std::string out;
  // A text node carries its text in Name() and is returned before the children are looked at,
  // quoted so that it cannot be mistaken for an element of the same name.
  if (e.Kind() == CTagElement::kText) return "'" + vt4::platform::ToUtf8(e.Name()) + "'";
  out = vt4::platform::ToUtf8(e.Name());
  if (!e.Children().empty()) {
    out += "(";
    for (size_t i = 0; i < e.Children().size(); ++i) {
      if (i) out += ",";
      // One stack frame for each level, so this suits small trees only; the deep nesting test
      // walks its tree with a loop instead.
      out += Shape(*e.Children()[i]);
    }
    out += ")";
  }
  return out;
}

// The outcome of one parse: the root with whatever was attached below it, and the parser's return
// value, which these tests expect to be 0 or 100.
struct Parsed {
  std::unique_ptr<CTagElement> root;
  int32_t result;
};

// The caller supplies the root, so "root" heads each expected shape even for empty input. It is
// created as an owning element (true), so dropping the Parsed frees the tree. Callers pass
// temporaries such as U16(...) and inspect the tree afterwards, so the tests rely on names and
// values outliving the text.
Parsed ParseText(std::u16string_view text) {
  Parsed p{std::make_unique<CTagElement>(u"root", CTagElement::kElement, true), 0};
  p.result = CTagParser(text, p.root.get()).Parse();
  return p;
}

// 100 is expected when the text ends inside a tag, when an end tag matches nothing open, or when
// an element follows the close of the root. Elements still open at the end of the text give 0.
struct ShapeCase {
  const char* input;
  const char* shape;
  int32_t result;
};

class TagParserShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(TagParserShape, BuildsTree) {
  const ShapeCase& c = GetParam();
  Parsed p = ParseText(U16(c.input));
  EXPECT_EQ(Shape(*p.root), c.shape) << c.input;
  EXPECT_EQ(p.result, c.result) << c.input;
}

const std::string kLongName(60, 'n');

// Whitespace cases: line ends and tabs at the start of a text are skipped, and a text with nothing
// else yields no node, but spaces count. "\n  \n" therefore becomes "  \n". Comments are not
// recognised as such: in "<!-- note <b> -->" the b opens a real element, " -->" becomes its child,
// and </a> closes both.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagParserShape,
    ::testing::Values(
        ShapeCase{"<a x=\"1\" X=\"2\"><b/>hi</a>", "root(a(b,'hi'))", 0},
        // One end tag closes everything opened after its start tag.
        ShapeCase{"<a><b><c></a><d/>", "root(a(b(c)),d)", 0},
        ShapeCase{"<a><b></b><c/></a>", "root(a(b,c))", 0},
        // No open z: the root is popped too.
        ShapeCase{"<a></z>", "root(a)", 100}, ShapeCase{"<a></z><b/>", "root(a)", 100},
        // Closing the root itself is no error, but nothing can be added after it.
        ShapeCase{"</root>", "root", 0}, ShapeCase{"</root><b/>", "root", 100},
        ShapeCase{"</root>text", "root", 0}, ShapeCase{"<a>\r\n\t\r\n</a>", "root(a)", 0},
        ShapeCase{"<a>  </a>", "root(a('  '))", 0},
        ShapeCase{"<a>\n  \n</a>", "root(a('  \n'))", 0},
        ShapeCase{"<a><!-- note <b> --></a>", "root(a('<!-- note ',b(' -->')))", 0},
        ShapeCase{"<a><!-- a note --></a>", "root(a('<!-- a note -->'))", 0},
        ShapeCase{"<!DOCTYPE x><a/>", "root('<!DOCTYPE x>',a)", 0},
        // A '<' that opens no tag is text up to the next '<'.
        ShapeCase{"<a>1 < 2</a>", "root(a('1 ','< 2'))", 0}, ShapeCase{"< a>", "root('< a>')", 0},
        ShapeCase{"<a>&lt;b&gt; &amp;amp; &am</a>", "root(a('<b> &amp; &am'))", 0},
        ShapeCase{"<a&amp;b>x</a&amp;b>", "root(a&b('x'))", 0},
        ShapeCase{"<1x/><_y/>", "root(1x,_y)", 0},
        // Text that ends inside a tag ends the parse; the unfinished tag is dropped.
        ShapeCase{"<a", "root", 100}, ShapeCase{"<a ", "root", 100},
        ShapeCase{"<a><b x=\"1", "root(a)", 100}, ShapeCase{"<a x=1", "root", 100},
        ShapeCase{"<a x=\"1\"", "root", 100}, ShapeCase{"<a x=\"1\"/", "root", 100},
        ShapeCase{"<", "root('<')", 0}, ShapeCase{"<a>text", "root(a('text'))", 0},
        ShapeCase{"", "root", 0}, ShapeCase{"<a/>", "root(a)", 0}));

TEST(TagParser, DuplicateAttributeCaseKeepsFirstInNameOrder) {
  Parsed p = ParseText(u"<a x=\"1\" X=\"2\"><b/>hi</a>");
  // ASSERT rather than EXPECT, because the next line indexes the child and must not run on an
  // empty list.
  ASSERT_EQ(p.root->Children().size(), 1u);
  const CTagElement& a = *p.root->Children()[0];
  // The tag's map orders X before x, so X is added first and wins.
  EXPECT_EQ(a.GetAttribute(u"x"), u"2");
  EXPECT_EQ(a.GetAttribute(u"X"), u"2");
  ASSERT_EQ(a.Children().size(), 2u);
  EXPECT_EQ(a.Children()[0]->Kind(), CTagElement::kElement);
  EXPECT_EQ(a.Children()[1]->Kind(), CTagElement::kText);
  EXPECT_EQ(a.Children()[1]->Name(), u"hi");
}

// Both spellings are identical here, so name order cannot decide as it does for x and X; the value
// that comes first in the text stays.
TEST(TagParser, SameNameTwiceInOneTagKeepsFirstValue) {
  Parsed p = ParseText(u"<a k=\"first\" k=\"second\"/>");
  EXPECT_EQ(p.root->Children()[0]->GetAttribute(u"k"), u"first");
}

TEST(TagParser, AttributeForms) {
  struct Case {
    const char* input;
    const char* name;
    const char* value;
  };
  // An unquoted value ends at white space or '>', while a quoted one may contain '>' and may be
  // followed directly by the next name. &dq; is the entity for a quote; &quot; is not known and
  // stays as written. A missing attribute reads as empty, just like v="".
  const Case cases[] = {
      {"<a v=\"&lt;&dq;&amp;&quot;\"/>", "v", "<\"&&quot;"},
      {"<a v=plain w=2>", "v", "plain"},
      {"<a v=plain w=2>", "w", "2"},
      {"<a v = \"spaced out\" >", "v", "spaced out"},
      {"<a\tv=\"1\"\nw=\"2\">", "w", "2"},
      {"<a v=\"\">", "v", ""},
      {"<a v=\"with > inside\"/>", "v", "with > inside"},
      {"<a v=\"x\"w=\"y\"/>", "w", "y"},
      {"<a user_agent=\"Pixel 7, Pixel 8\"/>", "USER_AGENT", "Pixel 7, Pixel 8"},
      {"<a v=\"1\"/>", "missing", ""},
  };
  for (const Case& c : cases) {
    Parsed p = ParseText(U16(c.input));
    ASSERT_FALSE(p.root->Children().empty()) << c.input;
    EXPECT_EQ(vt4::platform::ToUtf8(p.root->Children()[0]->GetAttribute(U16(c.name))), c.value)
        << c.input;
  }
}

// Were b or c left open, the following nodes would nest inside them and the shape would be
// root(a(b(c('t')))).
TEST(TagParser, EmptyElementIsNotLeftOpen) {
  Parsed p = ParseText(u"<a><b x=\"1\"/><c/>t</a>");
  EXPECT_EQ(Shape(*p.root), "root(a(b,c,'t'))");
  EXPECT_EQ(p.root->Children()[0]->Children()[0]->GetAttribute(u"x"), u"1");
}

// The attributes go to whichever element is open when the instruction is read: the root for the
// leading one, doc for the inner one. Neither instruction leaves a node in the tree.
TEST(TagParser, ProcessingInstructionGoesOntoTopElement) {
  Parsed p = ParseText(u"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<doc><?pi k=\"v\"?></doc>");
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.root->GetAttribute(u"version"), u"1.0");
  EXPECT_EQ(p.root->GetAttribute(u"encoding"), u"utf-8");
  EXPECT_EQ(Shape(*p.root), "root(doc)");
  EXPECT_EQ(p.root->Children()[0]->GetAttribute(u"k"), u"v");
  EXPECT_EQ(p.root->GetAttribute(u"k"), u"");
}

TEST(TagParser, LongTagNameIsCutAndRestReadAsText) {
  const std::string name(60, 'n');
  Parsed p = ParseText(U16("<" + name + " a=\"1\">"));
  ASSERT_EQ(p.root->Children().size(), 1u);
  const CTagElement& e = *p.root->Children()[0];
  // Of the 60 characters 50 become the name. The other 10, with the attribute and the '>', are no
  // longer read as part of the tag, so they form a text child and a stays unset.
  EXPECT_EQ(e.Name(), U16(name.substr(0, 50)));
  ASSERT_EQ(e.Children().size(), 1u);
  EXPECT_EQ(e.Children()[0]->Name(), U16(name.substr(50) + " a=\"1\">"));
  EXPECT_EQ(e.GetAttribute(u"a"), u"");

  // Exactly 50 characters also ends the token there.
  Parsed q = ParseText(U16("<" + name.substr(0, 50) + ">x"));
  EXPECT_EQ(Shape(*q.root), "root(" + name.substr(0, 50) + "('>x'))");
  // 49 is an ordinary name.
  Parsed r = ParseText(U16("<" + name.substr(0, 49) + ">x"));
  EXPECT_EQ(Shape(*r.root), "root(" + name.substr(0, 49) + "('x'))");
}

TEST(TagParser, TextEndsAtNul) {
  std::u16string text = u"<a>one";
  // Appended separately because a literal with a zero inside would be cut there on conversion to a
  // string. This way the view spans the whole text and it is the parser that stops.
  text.push_back(0);
  text += u"<b/>";
  Parsed p = ParseText(text);
  EXPECT_EQ(Shape(*p.root), "root(a('one'))");
  EXPECT_EQ(p.result, 0);
}

TEST(TagElement, HashAndBuckets) {
  EXPECT_EQ(CTagElement::NameHash(u""), 0);
  EXPECT_EQ(CTagElement::NameHash(u"a"), 'A');
  // Each step multiplies the hash so far by 37 and adds the upper-cased character: "ab" gives 65 *
  // 37 + 66 = 2471.
  EXPECT_EQ(CTagElement::NameHash(u"ab"), 'B' + 'A' * 37);
  EXPECT_EQ(CTagElement::NameHash(u"Ab"), CTagElement::NameHash(u"aB"));
  // Wrap-around into negative values still lands in 0..6.
  uint32_t expected = 0;
  // Computed unsigned, where overflow wraps by definition; signed overflow would be undefined.
  for (char c : std::string("USER_AGENT_WITH_A_LONG_NAME")) expected = uint32_t(c) + expected * 37u;
  int32_t h = CTagElement::NameHash(u"user_agent_with_a_long_name");
  EXPECT_EQ(h, static_cast<int32_t>(expected));
  for (const char16_t* name : {u"user_agent", u"res_width", u"res_height", u"zzzzzzzzzzzzzz"}) {
    int b = CTagElement::Bucket(CTagElement::NameHash(name));
    EXPECT_GE(b, 0);
    EXPECT_LT(b, 7);
  }
  // The remainder must be brought into 0..6 for negative hashes: plain % gives -1 for -1, and
  // adding 7 gives 6. Casting to unsigned first would give 3 instead, a different bucket.
  EXPECT_EQ(CTagElement::Bucket(-1), 6);
  EXPECT_EQ(CTagElement::Bucket(-7), 0);
  EXPECT_EQ(CTagElement::Bucket(13), 6);
}

TEST(TagElement, AttributesCompareWithoutCase) {
  CTagElement e(u"e", CTagElement::kElement, true);
  EXPECT_TRUE(e.AddAttribute(u"Res_Width", u"320"));
  // A name already present in another case is refused, and the first value, 320, stays.
  EXPECT_FALSE(e.AddAttribute(u"RES_WIDTH", u"640"));
  EXPECT_TRUE(e.AddAttribute(u"res_height", u"a&dq;b"));
  EXPECT_EQ(e.GetAttribute(u"res_width"), u"320");
  EXPECT_EQ(e.GetAttribute(u"RES_HEIGHT"), u"a\"b");
  // Many names share the seven buckets.
  for (int i = 0; i < 200; ++i)
    EXPECT_TRUE(e.AddAttribute(U16("k" + std::to_string(i)), U16(std::to_string(i))));
  // With 202 names in seven buckets at least one bucket holds 29 or more, so a lookup has to
  // compare names and not just pick the bucket.
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(e.GetAttribute(U16("K" + std::to_string(i))), U16(std::to_string(i)));
  EXPECT_EQ(e.GetAttribute(u"k200"), u"");
}

// The child lives on the stack and outlives the holder, so a holder that deleted it would be
// freeing memory that never came from new. The false argument is what prevents that.
TEST(TagElement, NonOwningElementLeavesChildren) {
  CTagElement child(u"c", CTagElement::kElement, true);
  {
    CTagElement holder(u"h", CTagElement::kElement, false);
    holder.AddChild(&child);
  }
  EXPECT_EQ(child.Name(), u"c");
}

TEST(TagElement, EntityDecoding) {
  // Decoding is a single pass, so "&amp;lt;" yields "&lt;" and not "<". Names are case-sensitive
  // and need their semicolon. An '&' that starts no entity is copied alone, which lets the "&gt;"
  // in "&&gt;" still be decoded.
  const std::pair<const char*, const char*> cases[] = {
      {"&lt;&dq;&amp;&quot;", "<\"&&quot;"},
      {"&amp;lt;", "&lt;"},
      {"&", "&"},
      {"&&gt;", "&>"},
      {"a&dq", "a&dq"},
      {"&LT;", "&LT;"},
      {"no entity", "no entity"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(vt4::platform::ToUtf8(DecodeTagEntities(U16(in))), out) << in;
}

// Input that must end cleanly whatever it holds.
TEST(TagParserHostile, DeepNestingNeitherRecursesNorLeaks) {
  // Deep enough that one call per level would be likely to exhaust the stack, in parsing or in
  // destruction.
  const int depth = 200000;
  std::u16string text;
  for (int i = 0; i < depth; ++i) text += u"<a>";
  Parsed p = ParseText(text);
  EXPECT_EQ(p.result, 0);
  int seen = 0;
  for (const CTagElement* e = p.root.get(); !e->Children().empty(); e = e->Children()[0]) ++seen;
  EXPECT_EQ(seen, depth);
  p.root.reset();  // iterative destruction

  // A single end tag closes only the innermost a; the remaining open elements are still no error.
  // This tree is destroyed when q leaves scope.
  std::u16string closing = text;
  closing += u"</a>";
  Parsed q = ParseText(closing);
  EXPECT_EQ(q.result, 0);
}

TEST(TagParserHostile, UnterminatedPieces) {
  const char* inputs[] = {
      "<a x=\"never closed",
      "<a x=",
      "<a x",
      "<?xml version=\"1.0\"",
      "<?",
      "</",
      "</a",
      "<a>&",
      "<a>&amp",
      "<a b c d e f",
      "<a/",
      "<a x=\"1\" /",
      "<<<<<<",
      ">>>>",
      "\"\"\"",
      "<a x=\"1\"\r",
      "<a\r\r\r",
      "<a ==== \"\"\"\" ????",
  };
  for (const char* in : inputs) {
    Parsed p = ParseText(U16(in));
    EXPECT_TRUE(p.result == 0 || p.result == 100) << in;
  }
  // The open quote takes in the rest of the text, so the tag never ends; an unfinished entity, in
  // contrast, is merely text.
  EXPECT_EQ(ParseText(u"<a x=\"never closed").result, 100);
  EXPECT_EQ(ParseText(u"<a>&amp").result, 0);
}

TEST(TagParserHostile, BinaryGarbage) {
  // A fixed seed makes the inputs the same on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  const char alphabet[] = "<>/?=\"& \r\n\tab1xX";
  for (int round = 0; round < 300; ++round) {
    std::u16string text;
    size_t n = rng() % 400;
    for (size_t i = 0; i < n; ++i) {
      unsigned r = rng();
      // About one unit in four is an arbitrary 16-bit value, which may be a zero or a lone
      // surrogate; the others are markup characters, so that tags actually form. The shift keeps
      // the two bits that make this choice out of the value, and the -1 leaves out the literal's
      // terminating zero.
      text.push_back((r & 3) == 0 ? char16_t(r >> 8)
                                  : char16_t(alphabet[(r >> 8) % (sizeof alphabet - 1)]));
    }
    Parsed p = ParseText(text);
    EXPECT_TRUE(p.result == 0 || p.result == 100);
  }
  std::string bytes;
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>(rng()));
  Parsed p = ParseText(vt4::platform::FromUtf8(bytes));
  EXPECT_TRUE(p.result == 0 || p.result == 100);
}

}  // namespace

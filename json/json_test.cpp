/*
 * Checks the JSON library from both sides: text parsed into owned JsonValue, JsonObject and
 * JsonArray trees, and text parsed into a JsonDocument whose nodes are read through views. Most
 * cases follow a round trip, parsing, reading through the accessors, writing with Stringify and
 * comparing with the expected text or with the input itself. Failures are checked by code and, for
 * bad syntax, by the offset in the message. The JsonDocument tests take the tree parser as their
 * reference, so both must agree on output and on error text. Those tests also reuse one document
 * over several parses, which makes nodes and views from an earlier parse invalid for later checks.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <limits>
#include <string>
#include <utility>

#include "json/document.h"

namespace Zelvo::Analytics::Json {
namespace {

// Characters above U+FFFF take two wchar_t units where this is true and a single one where it is
// false, so the surrogate tests below need a different expectation for each case.
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

// The failure code of f(), or 0 when it does not throw.
template <typename F>
std::int32_t CodeOf(F&& f) {
  try {
    f();
  } catch (const JsonException& e) {
    // Only JsonException is turned into a code. Another exception type leaves CodeOf and fails the
    // calling test, so it cannot pass for a 0.
    return e.Code();
  }
  return 0;
}

// Depth counts the arrays: Nested(2) is "[[]]", with an empty innermost array. The text is well
// formed, so a parser can refuse it only for its depth.
std::wstring Nested(int depth) {
  return std::wstring(static_cast<std::size_t>(depth), L'[') +
         std::wstring(static_cast<std::size_t>(depth), L']');
}

TEST(JsonParse, ReadsEveryKind) {
  // The number has a sign, a fraction and an exponent at once: -12.5e1 is -125. The spaces at both
  // ends check that white space around the root is accepted.
  JsonValue v = JsonValue::Parse(
      L" {\"s\":\"text\",\"n\":-12.5e1,\"t\":true,\"f\":false,\"z\":null,"
      L"\"a\":[1,[2],{}],\"o\":{\"k\":\"v\"}} ");
  const JsonObject& o = v.GetObject();
  EXPECT_EQ(o.Size(), 7u);
  EXPECT_EQ(o.GetNamedString(L"s"), L"text");
  EXPECT_EQ(o.GetNamedNumber(L"n"), -125.0);
  EXPECT_TRUE(o.GetNamedBoolean(L"t"));
  EXPECT_FALSE(o.GetNamedBoolean(L"f"));
  // ASSERT stops the test here, because the next line dereferences the result. A member holding
  // null is found and gives a value, while an absent name gives a null pointer.
  ASSERT_NE(o.Lookup(L"z"), nullptr);
  EXPECT_TRUE(o.Lookup(L"z")->IsNull());
  EXPECT_EQ(o.Lookup(L"absent"), nullptr);
  const JsonArray& a = o.GetNamedArray(L"a");
  ASSERT_EQ(a.Size(), 3u);
  EXPECT_EQ(a.GetAt(0).GetNumber(), 1.0);
  EXPECT_EQ(a.GetAt(1).GetArray().GetAt(0).GetNumber(), 2.0);
  EXPECT_EQ(a.GetAt(2).GetObject().Size(), 0u);
  EXPECT_EQ(o.GetNamedObject(L"o").GetNamedString(L"k"), L"v");
  EXPECT_EQ(JsonValue::Parse(L"\"x\"").GetString(), L"x");
  EXPECT_EQ(JsonValue::Parse(L"7").GetNumber(), 7.0);
  EXPECT_TRUE(JsonValue::Parse(L"null").IsNull());
}

TEST(JsonParse, DecodesEscapes) {
  JsonValue v = JsonValue::Parse(L"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u0041\\u00e9\\u20AC\"");
  EXPECT_EQ(v.GetString(), L"a\"b\\c/d\b\f\n\r\tA\u00e9\u20ac");
}

TEST(JsonParse, SurrogateEscapes) {
  // A pair becomes one character (two units on Windows); a lone surrogate stays as its unit.
  std::wstring pair = JsonValue::Parse(L"\"\\uD83D\\uDE00\"").GetString();
  if (kWideIsUtf16) {
    EXPECT_EQ(pair, std::wstring({wchar_t(0xD83D), wchar_t(0xDE00)}));
  } else {
    EXPECT_EQ(pair, std::wstring(1, wchar_t(0x1F600)));
  }
  EXPECT_EQ(JsonValue::Parse(L"\"\\ud800\"").GetString(), std::wstring(1, wchar_t(0xD800)));
  // A low surrogate followed by a high one is the wrong order for a pair, so both units are kept
  // separately.
  EXPECT_EQ(JsonValue::Parse(L"\"\\uDE00\\uD83D\"").GetString(),
            std::wstring({wchar_t(0xDE00), wchar_t(0xD83D)}));
  // The high surrogate is followed by a valid escape that is no low surrogate. The parser must
  // keep the first unit and still deliver the second escape as its own character, here 'A'.
  EXPECT_EQ(JsonValue::Parse(L"\"\\uD800\\u0041\"").GetString(),
            std::wstring({wchar_t(0xD800), L'A'}));
  EXPECT_EQ(JsonValue::Parse(L"\"\\uD800\\n\"").GetString(),
            std::wstring({wchar_t(0xD800), L'\n'}));
  // The second escape of a would-be pair is still checked.
  EXPECT_EQ(CodeOf([] { JsonValue::Parse(L"\"\\uD800\\u00G0\""); }), kJsonParseError);
}

TEST(JsonParse, RawUnitsThatAreNoCharacter) {
  JsonValue out;
  std::wstring lone = L"\"a?\"";
  // Index 2 is the '?' placeholder, after the opening quote and the 'a'. Unit by unit assignment
  // avoids writing a surrogate in a literal, which the compiler would refuse as a universal
  // character name.
  lone[2] = wchar_t(0xDC00);
  EXPECT_FALSE(JsonValue::TryParse(lone, &out));
  lone[2] = wchar_t(0xD800);
  EXPECT_FALSE(JsonValue::TryParse(lone, &out));
  if (kWideIsUtf16) {
    std::wstring pair = {L'"', wchar_t(0xD83D), wchar_t(0xDE00), L'"'};
    ASSERT_TRUE(JsonValue::TryParse(pair, &out));
    EXPECT_EQ(out.GetString(), pair.substr(1, 2));
  } else {
    std::wstring big = {L'"', static_cast<wchar_t>(0x110000), L'"'};
    EXPECT_FALSE(JsonValue::TryParse(big, &out));
    // 0x10FFFF is the last Unicode code point, so this and the case above test both sides of the
    // upper bound.
    std::wstring max = {L'"', static_cast<wchar_t>(0x10FFFF), L'"'};
    EXPECT_TRUE(JsonValue::TryParse(max, &out));
  }
}

TEST(JsonParse, Numbers) {
  struct Case {
    const wchar_t* text;
    double value;
  };
  // In the fourth case 9007199254740993 is 2^53 + 1, exactly halfway between two doubles. The tie
  // goes to the even one, 2^53, which gives ...992.
  const Case cases[] = {
      {L"0", 0.0},
      {L"-0", -0.0},
      {L"2147483647", 2147483647.0},
      {L"-9007199254740993", -9007199254740992.0},  // rounds to the nearest double
      {L"123456789012345678901234567890", 1.2345678901234568e29},
      {L"0.1", 0.1},
      {L"1E2", 100.0},
      {L"1e-2", 0.01},
      {L"4.9e-324", 4.9e-324},
      {L"1.7976931348623157e308", 1.7976931348623157e308},
      {L"123e-10000000", 0.0},  // too small for a double: zero
      {L"-1e-400", -0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.text, c.text + std::wcslen(c.text)));
    double d = JsonValue::Parse(c.text).GetNumber();
    EXPECT_EQ(d, c.value);
    // 0.0 and -0.0 compare equal, so the comparison above cannot tell them apart. The sign bit
    // shows that "-0" and the underflowing "-1e-400" keep their minus.
    EXPECT_EQ(std::signbit(d), std::signbit(c.value));
  }
  // Too large for a double: JSON has no infinity, so the text is refused.
  for (const wchar_t* text : {L"1e309", L"-1.5e+9999", L"123123e100000"}) {
    EXPECT_EQ(CodeOf([&] { JsonValue::Parse(text); }), kJsonParseError);
  }
}

TEST(JsonParse, NumbersReadBackExactly) {
  // Shortest and 17-digit forms of many doubles, through both the quick and the long way.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20000; ++i) {
    // These three steps are a xorshift generator with a fixed nonzero start, so each run tests the
    // same numbers and a failure can be repeated. A state of zero would stay zero for good.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double d;
    if (i % 2 == 0) {
      std::uint64_t bits = state;
      std::memcpy(&d, &bits, sizeof d);
      // Random bits can also form an infinity or a NaN, which have no JSON number to read back.
      if (!std::isfinite(d)) continue;
    } else {
      // Short decimals such as prices and ratios.
      d = static_cast<double>(state % 2000000) / std::pow(10.0, static_cast<double>(state % 9));
    }
    // The longest "%.17g" text of a finite double is 24 characters, such as
    // -1.2345678901234567e-308, plus the terminator, so 40 leaves room.
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", d);
    std::wstring wide(text, text + std::strlen(text));
    SCOPED_TRACE(text);
    ASSERT_EQ(JsonValue::Parse(wide).GetNumber(), d);
    std::wstring shortest = JsonValue::CreateNumberValue(d).Stringify();
    ASSERT_EQ(JsonValue::Parse(shortest).GetNumber(), d);
    // A number with a fraction is written as std::to_chars writes it, whichever way the
    // writer took.
    if (d != std::trunc(d)) {
      char chars[40];
      // std::to_chars writes no terminator, so the returned end pointer is what bounds the text in
      // the comparison.
      char* end = std::to_chars(chars, chars + sizeof chars, d).ptr;
      ASSERT_EQ(shortest, std::wstring(chars, end));
    }
  }
}

TEST(JsonParse, LargeAndNestedDocumentsReadBackUnchanged) {
  // Enough elements and members at several levels to outgrow every scratch buffer.
  std::wstring text = L"{\"list\":[";
  // Each element is an object that holds an array with another array inside, and its inner string
  // has an escape. Growth therefore happens while several levels are still open.
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) text += L',';
    text += L"{\"k\":\"value number " + std::to_wstring(i) + L"\",\"n\":[" + std::to_wstring(i) +
            L",[\"x\\ny\"]]}";
  }
  text += L"],\"wide\":{";
  for (int i = 0; i < 300; ++i) {
    if (i > 0) text += L',';
    text += L"\"member" + std::to_wstring(i) + L"\":" + std::to_wstring(i);
  }
  text += L"}}";
  JsonValue v = JsonValue::Parse(text);
  EXPECT_EQ(v.GetObject().GetNamedArray(L"list").Size(), 5000u);
  EXPECT_EQ(v.GetObject().GetNamedObject(L"wide").GetNamedNumber(L"member299"), 299.0);
  // Exact equality is possible because the built text is already in the writer's form: no white
  // space, no repeated names, plain whole numbers, and \n as the only escape.
  EXPECT_EQ(v.Stringify(), text);
}

TEST(JsonParse, RejectsBadTextWithOffset) {
  struct Case {
    const wchar_t* text;
    std::size_t offset;
  };
  // The offset is where parsing cannot go on, not always where the token starts. In "[01]" the 0
  // is a complete number, so offset 2 is the 1 found in place of a comma or bracket. A broken word
  // such as "tru" is reported at its first letter, and an unclosed string at the end of the text.
  const Case cases[] = {
      {L"", 0},      {L"  ", 2},      {L"[1,]", 3},     {L"{\"a\" 1}", 5}, {L"[01]", 2},
      {L"[1.]", 3},  {L"[.5]", 1},    {L"-", 1},        {L"tru", 0},       {L"nul", 0},
      {L"[1] x", 4}, {L"\"\\x\"", 2}, {L"\"a\tb\"", 2}, {L"\"abc", 4},     {L"{\"a\":1,}", 7},
      {L"[\f1]", 1}, {L"'a'", 0},     {L"{a:1}", 1},    {L"\"\\u12\"", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.text, c.text + std::wcslen(c.text)));
    try {
      JsonValue::Parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const JsonException& e) {
      EXPECT_EQ(e.Code(), kJsonParseError);
      // The colon closes the number in the search, so an expected offset of 1 does not match a
      // message that says 12.
      EXPECT_NE(std::string(e.what()).find("offset " + std::to_string(c.offset) + ":"),
                std::string::npos)
          << e.what();
    }
    // Starting from a number makes the null check below meaningful: a failed TryParse must
    // overwrite the old value, not leave it.
    JsonValue out = JsonValue::CreateNumberValue(1);
    EXPECT_FALSE(JsonValue::TryParse(c.text, &out));
    EXPECT_TRUE(out.IsNull());
  }
}

TEST(JsonParse, NestingLimit) {
  // The limit is inclusive: kJsonMaxDepth levels pass and one more fails.
  EXPECT_NO_THROW(JsonValue::Parse(Nested(kJsonMaxDepth)));
  EXPECT_EQ(CodeOf([] { JsonValue::Parse(Nested(kJsonMaxDepth + 1)); }), kJsonTooDeep);
  std::wstring objects;
  // The <= gives kJsonMaxDepth + 1 opening braces, and none is closed. The depth code must win
  // over a parse error, so the limit has to be checked on entering a level, before the end of the
  // text is reached.
  for (int i = 0; i <= kJsonMaxDepth; ++i) objects += L"{\"a\":";
  EXPECT_EQ(CodeOf([&] { JsonValue::Parse(objects); }), kJsonTooDeep);
  // Far deeper than any stack would allow by recursion: still a clean failure.
  EXPECT_EQ(CodeOf([] { JsonValue::Parse(std::wstring(100000, L'[')); }), kJsonTooDeep);
}

TEST(JsonParse, KindSpecificParsers) {
  EXPECT_EQ(JsonArray::Parse(L"[1,2]").Size(), 2u);
  EXPECT_EQ(CodeOf([] { JsonArray::Parse(L"{}"); }), kJsonWrongKind);
  EXPECT_EQ(JsonObject::Parse(L"{\"a\":1}").Size(), 1u);
  EXPECT_EQ(CodeOf([] { JsonObject::Parse(L"[]"); }), kJsonWrongKind);
  // Broken text is a parse error even though it starts like an object. The wrong-kind code is for
  // valid text whose root is something else.
  EXPECT_EQ(CodeOf([] { JsonObject::Parse(L"{"); }), kJsonParseError);

  JsonObject out = JsonObject::Parse(L"{\"old\":1}");
  EXPECT_TRUE(JsonObject::TryParse(L"{\"b\":2}", &out));
  // Size 1 shows that the parsed object replaces the old content and is not merged into it.
  EXPECT_EQ(out.Size(), 1u);
  EXPECT_TRUE(out.HasKey(L"b"));
  for (const wchar_t* bad : {L"[1]", L"\"s\"", L"{\"a\":}", L""}) {
    // Puts a member back in each round. Without it, out would be empty from the round before and
    // the size check would prove nothing.
    out.SetNamedValue(L"left", JsonValue());
    EXPECT_FALSE(JsonObject::TryParse(bad, &out));
    EXPECT_EQ(out.Size(), 0u);
  }
}

TEST(JsonObject, InsertionOrderAndReplaceInPlace) {
  JsonObject o;
  o.SetNamedValue(L"b", JsonValue::CreateNumberValue(1));
  o.SetNamedValue(L"a", JsonValue::CreateStringValue(L"x"));
  o.SetNamedValue(L"c", JsonArray());
  // Setting an existing name changes its value but not its place, so b stays ahead of a although
  // it was set last.
  o.SetNamedValue(L"b", JsonValue::CreateBooleanValue(true));
  EXPECT_EQ(o.Stringify(), L"{\"b\":true,\"a\":\"x\",\"c\":[]}");
  EXPECT_TRUE(o.Remove(L"a"));
  EXPECT_FALSE(o.Remove(L"a"));
  EXPECT_EQ(o.Stringify(), L"{\"b\":true,\"c\":[]}");
  // Repeated names in text: the last value wins, at the first one's place.
  EXPECT_EQ(JsonObject::Parse(L"{\"a\":1,\"b\":2,\"a\":3}").Stringify(), L"{\"a\":3,\"b\":2}");
}

TEST(JsonObject, LargeObjectsFindEveryMember) {
  JsonObject o;
  for (int i = 0; i < 200; ++i) {
    o.SetNamedValue(L"k" + std::to_wstring(i), JsonValue::CreateNumberValue(i));
  }
  // Rewrites every third member with its negative, so k3 becomes -3 while k4 stays 4. The checking
  // loop below uses the same i % 3 rule.
  for (int i = 0; i < 200; i += 3) {
    o.SetNamedValue(L"k" + std::to_wstring(i), JsonValue::CreateNumberValue(-i));
  }
  // 7 is no multiple of 3, so the removed member is not one of the rewritten ones. It sits near
  // the front, so the members after it must still be found by name, and 199 remain.
  EXPECT_TRUE(o.Remove(L"k7"));
  JsonObject copy = o;
  JsonObject moved = std::move(copy);
  EXPECT_EQ(copy.Size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  // The original and the object that went through a copy and a move get the same checks, so lookup
  // by name must survive both operations.
  for (const JsonObject* obj : {&o, &moved}) {
    ASSERT_EQ(obj->Size(), 199u);
    for (int i = 0; i < 200; ++i) {
      SCOPED_TRACE(i);
      std::wstring name = L"k" + std::to_wstring(i);
      if (i == 7) {
        EXPECT_FALSE(obj->HasKey(name));
        continue;
      }
      EXPECT_EQ(obj->GetNamedNumber(name), i % 3 == 0 ? -i : i);
    }
    EXPECT_FALSE(obj->HasKey(L"k200"));
    EXPECT_EQ(obj->begin()->first, L"k0");
  }
  // Repeated names in a large parsed object.
  std::wstring text = L"{";
  // i % 20 gives every name twice: m0 is first 0 and then 20. The later value must win, leaving 20
  // members with m0 still in front.
  for (int i = 0; i < 40; ++i)
    text += L"\"m" + std::to_wstring(i % 20) + L"\":" + std::to_wstring(i) + L",";
  // Turns the comma after the last member into the closing brace.
  text.back() = L'}';
  JsonObject parsed = JsonObject::Parse(text);
  ASSERT_EQ(parsed.Size(), 20u);
  EXPECT_EQ(parsed.GetNamedNumber(L"m0"), 20.0);
  EXPECT_EQ(parsed.begin()->first, L"m0");
}

TEST(JsonObject, AccessorFailures) {
  JsonObject o = JsonObject::Parse(L"{\"s\":\"x\",\"n\":1,\"z\":null}");
  EXPECT_EQ(CodeOf([&] { o.GetNamedString(L"missing"); }), kJsonMissingMember);
  EXPECT_EQ(CodeOf([&] { o.GetNamedNumber(L"s"); }), kJsonWrongKind);
  EXPECT_EQ(CodeOf([&] { o.GetNamedString(L"n"); }), kJsonWrongKind);
  // A member that is present but null counts as the wrong kind, not as missing, so callers can
  // tell the two apart by the code.
  EXPECT_EQ(CodeOf([&] { o.GetNamedBoolean(L"z"); }), kJsonWrongKind);
  EXPECT_EQ(CodeOf([&] { o.GetNamedObject(L"z"); }), kJsonWrongKind);
  EXPECT_EQ(CodeOf([&] { o.GetNamedArray(L"s"); }), kJsonWrongKind);
  try {
    o.GetNamedString(L"w\u00e9ird");
    ADD_FAILURE();
  } catch (const JsonException& e) {
    // The message is UTF-8: U+00E9 in the name becomes the bytes C3 A9. The escape \xa9 ends there
    // because the following 'i' is no hex digit; a letter from a to f would be read as part of it.
    EXPECT_STREQ(e.what(), "JSON member \"w\xc3\xa9ird\" is missing");
  }
  JsonArray a = JsonArray::Parse(L"[1]");
  EXPECT_EQ(CodeOf([&] { a.GetAt(1); }), kJsonIndexOutOfRange);
  const std::runtime_error* base = nullptr;
  // Catching by the base type checks that code which knows only std::runtime_error can still
  // handle an index failure.
  try {
    a.GetAt(5);
  } catch (const std::runtime_error& e) {
    base = &e;
  }
  EXPECT_NE(base, nullptr);
}

TEST(JsonValue, CopyAndMove) {
  JsonValue v = JsonValue::Parse(L"{\"a\":[\"long enough string to allocate\",{\"b\":1}]}");
  JsonValue copy = v;
  // The copy is deep: changing it leaves the original alone.
  copy.GetObject().SetNamedValue(L"a", JsonValue::CreateNumberValue(2));
  EXPECT_EQ(v.Stringify(), L"{\"a\":[\"long enough string to allocate\",{\"b\":1}]}");
  EXPECT_EQ(copy.Stringify(), L"{\"a\":2}");
  copy = v;
  EXPECT_EQ(copy.Stringify(), v.Stringify());

  JsonValue moved = std::move(v);
  EXPECT_TRUE(v.IsNull());  // NOLINT(bugprone-use-after-move): moved-from is null
  EXPECT_EQ(moved.Stringify(), copy.Stringify());
  JsonValue s = JsonValue::CreateStringValue(L"a string longer than any small buffer");
  moved = std::move(s);
  EXPECT_TRUE(s.IsNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.GetString(), L"a string longer than any small buffer");
  // Unwrapping: a value takes the place of the tree it was part of.
  JsonValue tree = JsonValue::Parse(L"[{\"inner\":[\"a string longer than any small buffer\"]}]");
  // The source lives inside the tree that the assignment replaces, so the value must be taken out
  // before the old tree is destroyed. The steps go from [{"inner":[...]}] to {"inner":[...]} and
  // then to the inner array.
  tree = std::move(tree.GetArray().GetAt(0));
  tree = std::move(*tree.GetObject().Lookup(L"inner"));
  EXPECT_EQ(tree.Stringify(), L"[\"a string longer than any small buffer\"]");
  // The same overlap with a copy: the element must be copied before the array that owns it is
  // released.
  tree = tree.GetArray().GetAt(0);
  EXPECT_EQ(tree.GetString(), L"a string longer than any small buffer");

  JsonValue& alias = moved;
  moved = alias;  // self-assignment keeps the value
  EXPECT_EQ(moved.GetString(), L"a string longer than any small buffer");
  EXPECT_EQ(CodeOf([&] { moved.GetNumber(); }), kJsonWrongKind);
  EXPECT_EQ(CodeOf([&] { moved.GetArray(); }), kJsonWrongKind);
}

TEST(JsonStringify, Strings) {
  struct Case {
    std::wstring value;
    const wchar_t* text;
  };
  const Case cases[] = {
      {L"", L"\"\""},
      {L"plain \u00e9\u20ac", L"\"plain \u00e9\u20ac\""},
      {L"q\"b\\s/", L"\"q\\\"b\\\\s/\""},
      {L"\b\f\n\r\t", L"\"\\b\\f\\n\\r\\t\""},
      {std::wstring({wchar_t(0), wchar_t(0x1f), wchar_t(0x7f)}), L"\"\\u0000\\u001f\x7f\""},
      {std::wstring(1, wchar_t(0xD800)), L"\"\\ud800\""},
      {std::wstring({L'x', wchar_t(0xDFFF), L'y'}), L"\"x\\udfffy\""},
      {std::wstring({wchar_t(0xDC00), wchar_t(0xD800)}), L"\"\\udc00\\ud800\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(JsonValue::CreateStringValue(c.value).Stringify(), c.text);
    // The leading '>' shows that AppendQuoted adds to the string and does not replace what is
    // there.
    std::wstring out = L">";
    AppendQuoted(out, c.value);
    EXPECT_EQ(out, std::wstring(L">") + c.text);
    // What is written reads back as the same units.
    EXPECT_EQ(JsonValue::Parse(c.text).GetString(), c.value);
  }
  std::wstring emoji = kWideIsUtf16 ? std::wstring({wchar_t(0xD83D), wchar_t(0xDE00)})
                                    : std::wstring(1, wchar_t(0x1F600));
  EXPECT_EQ(JsonValue::CreateStringValue(emoji).Stringify(), L"\"" + emoji + L"\"");
  if (!kWideIsUtf16) {
    // No character has this number; the text stays valid.
    EXPECT_EQ(JsonValue::CreateStringValue(std::wstring(1, wchar_t(0x110000))).Stringify(),
              L"\"\\ufffd\"");
  }
}

TEST(JsonStringify, Numbers) {
  struct Case {
    double value;
    const wchar_t* text;
  };
  // The shorter of the plain and the exponent form is expected: 1e15 needs 5 characters against
  // 16, while 123456789012345 is shorter in full. Exponents have at least two digits, as in e-08.
  // NaN and the infinities have no JSON number and become null.
  const Case cases[] = {
      {0.0, L"0"},
      {-0.0, L"-0"},
      {-3.0, L"-3"},
      {2147483647.0, L"2147483647"},
      {1e15, L"1e+15"},
      {123456789012345.0, L"123456789012345"},
      {0.1, L"0.1"},
      {-2.5e-8, L"-2.5e-08"},
      {1.7976931348623157e308, L"1.7976931348623157e+308"},
      {5e-324, L"5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), L"null"},
      {std::numeric_limits<double>::infinity(), L"null"},
      {-std::numeric_limits<double>::infinity(), L"null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::wstring text = JsonValue::CreateNumberValue(c.value).Stringify();
    EXPECT_EQ(text, c.text);
    // Non-finite values were written as null, so GetNumber on the parsed text would throw.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(JsonValue::Parse(text).GetNumber(), c.value);
    }
  }
}

TEST(JsonStringify, DocumentsAndAppend) {
  JsonObject o;
  JsonArray a;
  a.Append(JsonValue::CreateNumberValue(1));
  a.Append(JsonValue());
  a.Append(JsonValue::CreateBooleanValue(false));
  a.Append(JsonObject());
  o.SetNamedValue(L"list", a);
  o.SetNamedValue(L"name", JsonValue::CreateStringValue(L"n"));
  const wchar_t* expected = L"{\"list\":[1,null,false,{}],\"name\":\"n\"}";
  EXPECT_EQ(o.Stringify(), expected);
  EXPECT_EQ(JsonValue(o).Stringify(), expected);
  // The array was passed to the object by name above and must still hold its own elements
  // afterwards.
  EXPECT_EQ(a.Stringify(), L"[1,null,false,{}]");
  std::wstring out = L"x";
  o.StringifyTo(out);
  a.StringifyTo(out);
  JsonValue::CreateStringValue(L"s").StringifyTo(out);
  EXPECT_EQ(out, std::wstring(L"x") + expected + L"[1,null,false,{}]\"s\"");
  // Text with spacing comes back compact and otherwise unchanged.
  EXPECT_EQ(JsonValue::Parse(L" [ 1 , { \"a\" : [ ] } ] ").Stringify(), L"[1,{\"a\":[]}]");
}

// --- JsonDocument ---------------------------------------------------------------------------

TEST(JsonDocument, ReadsThroughViewsAndWritesWhatTheTreeWrites) {
  // The texts are named strings that outlive the parses, because the document's strings may be
  // views into them and would dangle if a text were a temporary.
  const std::wstring texts[] = {
      L"{\"a\":1,\"b\":[true,false,null,\"x\"],\"c\":{\"d\":-0.5e-3}}",
      L" [ \"esc\\n\\u00e9\\ud834\\udd1e\\/\" , {} , [] , 1e22 , -0 ] ",
      L"{\"a\":1,\"b\":2,\"a\":3}",  // a repeated name: last value, first place
      L"\"just a string\"",
      L"12.5",
  };
  JsonDocument doc;  // one document for all: each parse starts its pool over
  for (const std::wstring& text : texts) {
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    ASSERT_TRUE(doc.Parse(text));
    EXPECT_EQ(doc.Root().Stringify(), JsonValue::Parse(text).Stringify());
    std::wstring appended = L"x";
    doc.Root().StringifyTo(appended);
    EXPECT_EQ(appended, L"x" + doc.Root().Stringify());
  }

  ASSERT_TRUE(doc.Parse(texts[0]));
  const JsonNode& root = doc.Root();
  EXPECT_EQ(root.Size(), 3u);
  EXPECT_EQ(root.Lookup(L"a")->GetNumber(), 1.0);
  EXPECT_EQ(root.Lookup(L"z"), nullptr);
  const JsonNode& b = *root.Lookup(L"b");
  EXPECT_EQ(b.GetAt(3).GetString(), L"x");
  EXPECT_TRUE(b.GetAt(2).IsNull());
  EXPECT_EQ(b.SourceText(), L"[true,false,null,\"x\"]");
  // A string without escapes is a view into the text itself.
  EXPECT_EQ(b.GetAt(3).GetString().data(), texts[0].data() + texts[0].find(L"x\"]"));
  EXPECT_EQ(CodeOf([&] { b.GetAt(4); }), kJsonIndexOutOfRange);
  // Indexing an object is reported as the wrong kind, although it has members and 0 would be
  // within its size.
  EXPECT_EQ(CodeOf([&] { root.GetAt(0); }), kJsonWrongKind);
  EXPECT_EQ(CodeOf([&] { b.GetNumber(); }), kJsonWrongKind);

  ASSERT_TRUE(doc.Parse(texts[2]));
  // The text has three members but two names, so the repeated one must already be merged in the
  // parsed nodes, not only when writing.
  ASSERT_EQ(doc.Root().Size(), 2u);
  EXPECT_EQ(doc.Root().MembersBegin()->Name(), L"a");
  EXPECT_EQ(doc.Root().MembersBegin()->Value().GetNumber(), 3.0);
}

TEST(JsonDocument, TextInTheWritersFormIsCopied) {
  struct Case {
    const wchar_t* text;
    bool asParsed;  // Stringify is the text itself
  };
  // False means only that the text is not taken as it stands, not that the output must differ.
  // 0.0001 really changes, to 1e-04, but 0.1234567 would be written the same and is still refused,
  // one fraction digit beyond the accepted 123456.000001.
  const Case kCases[] = {
      {L"{\"a\":[1,-2,0,0.5,-0.125,123456.000001,99999999999999],\"b\":{},\"c\":[]}", true},
      {L"{\"s\":\"q\\\"b\\\\n\\nt\\tr\\rf\\fb\\b\u00e9/\",\"t\":true,\"f\":false,\"n\":null}",
       true},
      {L"{\"a\": 1}", false},  // white space
      {L"[1 ]", false},
      {L"{\"a\":1,\"a\":2}", false},  // a repeated name
      {L"[\"\\/\"]", false},          // an escape the writer does not write
      {L"[\"\\u00e9\"]", false},
      {L"[1.0]", false},  // numbers in another form
      {L"[1e2]", false},
      {L"[-0]", false},
      {L"[0.0001]", false},
      {L"[1000000000.5]", false},
      {L"[0.1234567]", false},
      {L"[1000000000000000]", false},
      {L"[12345678901234567890]", false},
  };
  JsonDocument doc;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::wcslen(c.text)));
    ASSERT_TRUE(doc.Parse(c.text));
    EXPECT_EQ(doc.Root().WritesAsParsed(), c.asParsed);
    // The output must match the tree's whichever way it was made, copied from the text or written
    // afresh.
    EXPECT_EQ(doc.Root().Stringify(), JsonValue::Parse(c.text).Stringify());
    if (c.asParsed) {
      EXPECT_EQ(doc.Root().Stringify(), c.text);
    }
  }
  // Irregular text deeper down leaves the levels above it and beside it as they are.
  ASSERT_TRUE(doc.Parse(L"{\"x\":[1,2],\"y\":[1 ,2]}"));
  // The space inside y marks y and the root that contains it, since the root's text includes the
  // space. x has its own flag and can still be copied.
  EXPECT_FALSE(doc.Root().WritesAsParsed());
  EXPECT_TRUE(doc.Root().Lookup(L"x")->WritesAsParsed());
  EXPECT_FALSE(doc.Root().Lookup(L"y")->WritesAsParsed());
  EXPECT_EQ(doc.Root().Stringify(), L"{\"x\":[1,2],\"y\":[1,2]}");
}

TEST(JsonDocument, FailuresAsTheTreeReportsThem) {
  JsonDocument doc;
  EXPECT_FALSE(doc.Parse(L"{\"a\":1,}"));
  EXPECT_TRUE(doc.Root().IsNull());
  EXPECT_EQ(doc.Failure().code, kJsonParseError);
  EXPECT_EQ(doc.Failure().offset, 7u);
  std::string tree, document;
  try {
    JsonValue::Parse(L"{\"a\":1,}");
  } catch (const JsonException& e) {
    tree = e.what();
  }
  try {
    doc.ParseOrThrow(L"{\"a\":1,}");
  } catch (const JsonException& e) {
    document = e.what();
  }
  EXPECT_EQ(document, tree);
  EXPECT_FALSE(doc.Parse(Nested(kJsonMaxDepth + 1)));
  EXPECT_EQ(doc.Failure().code, kJsonTooDeep);
  // The text is a temporary that is gone after this call, so only the depth is read from the
  // document afterwards.
  EXPECT_TRUE(doc.Parse(Nested(kJsonMaxDepth)));
  EXPECT_EQ(doc.Depth(), kJsonMaxDepth);
  // Depth counts open containers, and a lone number has none. In the last text the object is 1,
  // the array 2, the object in it 3 and the empty array 4.
  for (const auto& [text, depth] : {std::pair<const wchar_t*, int>{L"7", 0},
                                    {L"{}", 1},
                                    {L"{\"a\":[1,{\"b\":[]}],\"c\":{}}", 4}}) {
    ASSERT_TRUE(doc.Parse(text));
    EXPECT_EQ(doc.Depth(), depth) << std::string(text, text + std::wcslen(text));
  }
}

TEST(JsonDocument, PoolIsReusedAndTrimmed) {
  // Each string has an escape, so it cannot be a view into the text and its decoded form needs
  // room in the document. The escape takes exactly four hex digits, so the number after it stays
  // separate.
  std::wstring big = L"[";
  for (int i = 0; i < 20000; ++i)
    big += (i ? L",\"e\\u00e9" : L"\"e\\u00e9") + std::to_wstring(i) + L"\"";
  big += L"]";
  JsonDocument doc;
  ASSERT_TRUE(doc.Parse(big));
  EXPECT_EQ(doc.Root().Size(), 20000u);
  EXPECT_EQ(doc.Root().GetAt(19999).GetString(), L"e\u00e919999");
  const std::size_t held = doc.CapacityBytes();
  ASSERT_TRUE(doc.Parse(big));  // the same text again: no more memory
  EXPECT_EQ(doc.CapacityBytes(), held);
  // The limit is far below what 20000 decoded strings need, so the memory is given up and the
  // parsed content goes with it, leaving a null root.
  doc.Trim(64 * 1024);
  EXPECT_LT(doc.CapacityBytes(), 64u);  // at most an empty string's own buffer
  EXPECT_TRUE(doc.Root().IsNull());
  // A trimmed document can be used again without any other preparation.
  ASSERT_TRUE(doc.Parse(L"{}"));
  EXPECT_EQ(doc.Root().Size(), 0u);
  EXPECT_EQ(doc.Root().SourceText(), L"{}");
}

}  // namespace
}  // namespace Zelvo::Analytics::Json

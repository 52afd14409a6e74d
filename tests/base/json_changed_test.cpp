// The changed document's compact text made from its earlier text, against the whole write.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace {

using json::MemberChanges;
using json::Object;
using json::Value;

constexpr std::string_view kInner = "values";

void apply(Object& o, const MemberChanges& changes) {
  for (const std::string& name : changes.erase) o.erase(name);
  for (const auto& [name, value] : changes.set) o.insert_or_assign(name, value);
}

// The changed document made through the Object's own operations: `top` first, then `in_inner` on the inner
// object when there is one.
Value changed(const Value& document, const MemberChanges& top, const MemberChanges& in_inner) {
  Value r = document;
  Object* o = r.as_object();
  if (o == nullptr) return r;
  apply(*o, top);
  if (auto it = o->find(kInner); it != o->end()) {
    if (Object* inner = it->second.as_object()) apply(*inner, in_inner);
  }
  return r;
}

// The starts mean what they say: each inner name's quoted text at its start, the closing brace at the last.
void expect_starts_locate_members(const json::IndexedText& indexed, const Value& document) {
  const Value* inner = document.find(kInner);
  if (inner == nullptr || !inner->is_object()) {
    EXPECT_TRUE(indexed.starts.empty());
    return;
  }
  const Object& o = *inner->as_object();
  ASSERT_EQ(indexed.starts.size(), o.size() + 1);
  std::size_t i = 0;
  for (const auto& member : o) {
    const std::string quoted = json::quote(member.first) + ":";
    EXPECT_EQ(std::string_view(indexed.text).substr(indexed.starts[i], quoted.size()), quoted) << i;
    ++i;
  }
  ASSERT_LT(indexed.starts.back(), indexed.text.size());
  EXPECT_EQ(indexed.text[indexed.starts.back()], '}');
}

// Checks one change from the document's indexed text against the whole write of the changed document.
json::IndexedText expect_changed_as_whole(const Value& document, const json::IndexedText& earlier,
                                          const MemberChanges& top, const MemberChanges& in_inner,
                                          Value& changed_document) {
  const Value before = document;
  json::IndexedText made = json::write_compact_changed(document, earlier, kInner, top, in_inner);
  EXPECT_EQ(document, before);
  changed_document = changed(document, top, in_inner);
  EXPECT_EQ(made.text, json::write_compact(changed_document));
  EXPECT_EQ(made.starts, json::write_compact_indexed(changed_document, kInner).starts);
  return made;
}

Value many_members_document() {
  Object values;
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(1000 + i);
    switch (i % 4) {
      case 0: values["k" + n] = Value(i % 8 == 0); break;
      case 1: values["k" + n] = Value::integer(i * 37); break;
      case 2: values["k" + n] = Value("text \"" + n + "\"\n\xE6\xB1\xA0"); break;
      default: values["k" + n] = Object{{"x", Value::real(i * 0.5)}, {"tags", json::Array{Value("a"), Value()}}};
    }
  }
  return Object{{"schema", Value::integer(2)}, {"revision", Value::integer(7)}, {"values", std::move(values)},
                {"zz", Object{{"values", Object{{"k1000", Value(true)}}}}}};
}

std::vector<std::pair<std::string, Value>> documents() {
  std::vector<std::pair<std::string, Value>> docs;
  const auto text = [&](std::string name, std::string_view json_text) {
    auto v = json::parse(json_text);
    EXPECT_TRUE(v.has_value()) << name;
    docs.emplace_back(std::move(name), v.value_or(Value()));
  };
  text("empty inner", R"({"a":1,"values":{},"z":2})");
  text("one member, inner alone", R"({"values":{"only":true}})");
  docs.emplace_back("many members", many_members_document());
  text("escaped and non-ASCII names",
       R"({"\"top":"\\","values":{"":0,"\"q":1,"\\b":2,"\u0001c":3,"a\nb":4,"a":[],)"
       R"("\u00e9":5,"\u6c60":6,"z":{"n":[1,{"x":"\u0000"}]}},"\u00fc":null})");
  text("inner absent", R"({"a":1,"b":[1,2]})");
  text("inner not an object", R"({"values":[1,2],"x":{}})");
  text("no object at all", R"([1,{"values":{}}])");
  text("inner first", R"({"values":{"m":1,"n":2},"w":3})");
  text("inner last, a nested one of the same name", R"({"a":{"values":{"m":0}},"values":{"m":1}})");
  return docs;
}

std::vector<std::string> inner_names(const Value& document) {
  std::vector<std::string> names;
  if (const Value* inner = document.find(kInner); inner != nullptr && inner->is_object())
    for (const auto& member : *inner->as_object()) names.push_back(member.first);
  return names;
}

struct Changes {
  MemberChanges top, in_inner;
};

// Change sets made from the inner object's names (first, middle, last), so each document gets its own.
struct ChangeCase {
  std::string_view what;
  std::function<Changes(const std::vector<std::string>&)> make;
};

std::string first_of(const std::vector<std::string>& n) { return n.empty() ? "first" : n.front(); }
std::string middle_of(const std::vector<std::string>& n) { return n.empty() ? "middle" : n[n.size() / 2]; }
std::string last_of(const std::vector<std::string>& n) { return n.empty() ? "last" : n.back(); }

const ChangeCase kChangeCases[] = {
    {"nothing", [](auto&) { return Changes{}; }},
    {"set first", [](auto& n) { return Changes{{}, {Object{{first_of(n), Value("new")}}, {}}}; }},
    {"set middle", [](auto& n) { return Changes{{}, {Object{{middle_of(n), Value::integer(-1)}}, {}}}; }},
    {"set last", [](auto& n) { return Changes{{}, {Object{{last_of(n), Object{{"deep", json::Array{}}}}}, {}}}; }},
    {"insert before first", [](auto&) { return Changes{{}, {Object{{"", Value("empty name")}}, {}}}; }},
    {"insert after last", [](auto&) { return Changes{{}, {Object{{"\xF4\x8F\xBF\xBF", Value()}}, {}}}; }},
    {"insert between",
     [](auto& n) {
       return Changes{{}, {Object{{first_of(n) + "0", Value(true)}, {middle_of(n) + "\"\n", Value("x")}}, {}}};
     }},
    {"erase first", [](auto& n) { return Changes{{}, {{}, {first_of(n)}}}; }},
    {"erase last", [](auto& n) { return Changes{{}, {{}, {last_of(n)}}}; }},
    {"erase all", [](auto& n) { return Changes{{}, {{}, n}}; }},
    {"erase all, twice and unordered, plus one absent",
     [](auto& n) {
       std::vector<std::string> erase(n.rbegin(), n.rend());
       erase.insert(erase.end(), n.begin(), n.end());
       erase.push_back("absent");
       return Changes{{}, {{}, std::move(erase)}};
     }},
    {"erase all, set one new", [](auto& n) { return Changes{{}, {Object{{"new", Value::integer(1)}}, n}}; }},
    {"set and erase the same names",
     [](auto& n) {
       return Changes{{}, {Object{{middle_of(n), Value("kept")}, {"added", Value("kept")}}, {middle_of(n), "added"}}};
     }},
    {"mixed",
     [](auto& n) {
       return Changes{{},
                      {Object{{first_of(n), Value::integer(1)}, {middle_of(n) + "!", Value()}, {last_of(n), Value()}},
                       {middle_of(n), last_of(n) + "\x01"}}};
     }},
    {"top set, erase and add around the inner",
     [](auto& n) {
       return Changes{{Object{{"a", Value("top a")}, {"zzz", Value::integer(3)}, {"!", Object{}}}, {"z", "w", "b"}},
                      {Object{{middle_of(n), Value("inner")}}, {}}};
     }},
    {"top sets the inner object, changed in turn",
     [](auto&) {
       return Changes{{Object{{"values", Object{{"fresh", Value::integer(1)}, {"gone", Value()}}}}, {}},
                      {Object{{"added", Value(false)}}, {"gone"}}};
     }},
    {"top sets the inner to no object", [](auto&) { return Changes{{Object{{"values", Value("flat")}}, {}}, {}}; }},
    {"top erases the inner",
     [](auto& n) { return Changes{{{}, {"values"}}, {Object{{first_of(n), Value()}}, {}}}; }},
};

TEST(JsonIndexedText, SameTextAsWriteCompactWithTheInnerMembersStarts) {
  for (const auto& [name, document] : documents()) {
    SCOPED_TRACE(name);
    const json::IndexedText indexed = json::write_compact_indexed(document, kInner);
    EXPECT_EQ(indexed.text, json::write_compact(document));
    expect_starts_locate_members(indexed, document);
  }
}

TEST(JsonIndexedText, ChangedTextIsTheWholeWriteOfTheChangedDocument) {
  for (const auto& [name, document] : documents()) {
    const json::IndexedText earlier = json::write_compact_indexed(document, kInner);
    for (const ChangeCase& c : kChangeCases) {
      SCOPED_TRACE(name + " / " + std::string(c.what));
      const Changes changes = c.make(inner_names(document));
      Value changed_document;
      const json::IndexedText made =
          expect_changed_as_whole(document, earlier, changes.top, changes.in_inner, changed_document);
      expect_starts_locate_members(made, changed_document);
    }
  }
}

TEST(JsonIndexedText, EarlierTextWithoutStartsIsWrittenWhole) {
  const Value document = many_members_document();
  const json::IndexedText plain{json::write_compact(document), {}};
  Value changed_document;
  expect_changed_as_whole(document, plain, {}, {Object{{"k1100", Value()}}, {"k1001"}}, changed_document);
}

// Each change made from the previous result, as a kept text is changed patch after patch.
TEST(JsonIndexedText, ChainsOfChangesStayTheWholeWrite) {
  const std::string pool[] = {"", "k", "\"", "\\n", "\xC3\xA9", "\xE6\xB1\xA0", "\x01", "zz"};
  for (const auto& [name, start] : documents()) {
    SCOPED_TRACE(name);
    std::mt19937 random(51);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    Value document = start;
    json::IndexedText text = json::write_compact_indexed(document, kInner);
    for (int step = 0; step < 50; ++step) {
      SCOPED_TRACE(step);
      const std::vector<std::string> names = inner_names(document);
      Changes changes;
      for (std::size_t k = pick(4); k > 0; --k) {
        const bool existing = !names.empty() && pick(2) == 0;
        const std::string member = existing ? names[pick(names.size())] : pool[pick(std::size(pool))] +
                                                                              std::to_string(pick(300) + 1000);
        if (pick(3) == 0) {
          changes.in_inner.erase.push_back(member);
        } else {
          changes.in_inner.set.insert_or_assign(member, Value::integer(step));
        }
      }
      if (pick(8) == 0) changes.top.set.insert_or_assign(pool[pick(std::size(pool))], Value::integer(step));
      if (pick(8) == 0) changes.top.erase.push_back("revision");
      Value next;
      text = expect_changed_as_whole(document, text, changes.top, changes.in_inner, next);
      document = std::move(next);
      if (testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace

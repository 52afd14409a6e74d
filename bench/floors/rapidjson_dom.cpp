/*
 * Floor implementations over RapidJSON's DOM: the two parse functions differ only in whether UTF-8
 * is validated, while RapidJsonWriter parses once when built and serializes that same DOM on each
 * write() call.
 */
#include "floors/rapidjson_dom.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace bench::floors {

bool rapidjson_parse(std::string_view text) {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  benchmark::DoNotOptimize(d);
  return !d.HasParseError();
}

bool rapidjson_parse_unchecked(std::string_view text) {
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  benchmark::DoNotOptimize(d);
  return !d.HasParseError();
}

// Defined here rather than in the header, so files including the header never pull in RapidJSON.
struct RapidJsonWriter::Dom {
  rapidjson::Document document;
};

RapidJsonWriter::RapidJsonWriter(std::string_view text) : dom_(std::make_unique<Dom>()) {
  dom_->document.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
}

RapidJsonWriter::~RapidJsonWriter() = default;

std::size_t RapidJsonWriter::write() const {
  // A fresh buffer on each call, so every write also pays for growing its output.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  dom_->document.Accept(writer);
  benchmark::DoNotOptimize(buffer.GetString());
  return buffer.GetSize();
}

}  // namespace bench::floors

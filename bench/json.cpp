// Reading and writing a settings-like document of about 50 KB: nested objects with numbers in several
// forms, texts with escapes and non-ASCII, arrays of small records.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "floors/rapidjson_dom.h"
#include "paired.h"
#include "settings_sizes.h"

namespace {

std::string settings_like_document() {
  json::Object values;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    values["flag" + n] = json::Value(i % 2 == 0);
    values["count" + n] = json::Value::integer(i * 37);
    values["scale" + n] = json::Value(json::Number{std::to_string(i) + ".50"});
    values["label" + n] = json::Value("Pond \"" + n + "\" \xE6\xB1\xA0\xE5\xA1\x98 / line\nnext");
  }
  json::Object per_display;
  for (int d = 0; d < 8; ++d) {
    json::Array fish;
    for (int f = 0; f < 40; ++f) {
      fish.push_back(json::Object{{"id", json::Value("fish-" + std::to_string(d) + "-" + std::to_string(f))},
                                  {"x", json::Value::real(f * 0.125)},
                                  {"y", json::Value::real(1.0 - f * 0.03)},
                                  {"size", json::Value::integer(f % 5)},
                                  {"tags", json::Array{json::Value("koi"), json::Value("gold")}}});
    }
    per_display["\\\\.\\DISPLAY" + std::to_string(d)] =
        json::Object{{"fish", std::move(fish)}, {"clock", json::Object{{"enabled", json::Value(d % 2 == 1)}}}};
  }
  json::Object doc{{"schema", json::Value::integer(2)},
                   {"revision", json::Value::unsigned_integer(9007199254740991ULL)},
                   {"values", std::move(values)},
                   {"perDisplay", std::move(per_display)}};
  return json::write_compact(doc);
}

const std::string& document() {
  static const std::string text = settings_like_document();
  return text;
}

void BM_JsonParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_JsonParse);

void BM_JsonWriteCompact(benchmark::State& state) {
  const json::Value v = *json::parse(document());
  for (auto _ : state) {
    std::string out = json::write_compact(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_JsonWriteCompact);

void BM_JsonWritePretty(benchmark::State& state) {
  const json::Value v = *json::parse(document());
  for (auto _ : state) {
    std::string out = json::write_pretty(v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_JsonWritePretty);

void BM_JsonParseAndWrite(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    std::string out = json::write_compact(*json::parse(text));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseAndWrite);

// The floors: RapidJSON's DOM reader (UTF-8 validated, as ours) and its Writer, over the same text.
void BM_JsonParseVsRapidJsonDom(benchmark::State& state) {
  const std::string& text = document();
  bench::time_against_floor(
      state,
      [&] {
        auto v = json::parse(text);
        benchmark::DoNotOptimize(v);
      },
      [&] { benchmark::DoNotOptimize(bench::floors::rapidjson_parse(text)); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseVsRapidJsonDom)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same document read just after one of another shape: nothing learnt from the last document sizes its
// containers, which grow as they are read. Both sides read the small document in between.
void BM_JsonParseFirstOfItsShapeVsRapidJsonDom(benchmark::State& state) {
  const std::string& text = document();
  bench::time_against_floor(
      state,
      [&] {
        benchmark::DoNotOptimize(json::parse("[[]]"));
        auto v = json::parse(text);
        benchmark::DoNotOptimize(v);
      },
      [&] {
        benchmark::DoNotOptimize(bench::floors::rapidjson_parse("[[]]"));
        benchmark::DoNotOptimize(bench::floors::rapidjson_parse(text));
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseFirstOfItsShapeVsRapidJsonDom)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The compact writer over the document of `text` beside RapidJSON's Writer over its DOM of the same text.
void time_writer_against_rapidjson(benchmark::State& state, const std::string& text) {
  const json::Value v = *json::parse(text);
  const bench::floors::RapidJsonWriter floor(text);
  bench::time_against_floor(
      state,
      [&] {
        std::string out = json::write_compact(v);
        benchmark::DoNotOptimize(out);
      },
      [&] { benchmark::DoNotOptimize(floor.write()); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_JsonWriteVsRapidJsonWriter(benchmark::State& state) { time_writer_against_rapidjson(state, document()); }
BENCHMARK(BM_JsonWriteVsRapidJsonWriter)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same at the settings document's cap: about 10,000 small records of short names, numbers and texts
// with non-ASCII, where the cost per member counts more than the cost per byte.
void BM_JsonWriteSettingsAtCapVsRapidJsonWriter(benchmark::State& state) {
  time_writer_against_rapidjson(state, json::write_compact(bench::settings_document_of_size(bench::kLargeSettings)));
}
BENCHMARK(BM_JsonWriteSettingsAtCapVsRapidJsonWriter)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A patch of one member of "values" (and the revision) at the settings document's cap, its text made from the
// earlier text, beside the whole compact write of the changed document (the floor, which it should beat).
void BM_JsonWriteChangedSettingsAtCapVsWholeWrite(benchmark::State& state) {
  const json::Value document = bench::settings_document_of_size(bench::kLargeSettings);
  const json::IndexedText earlier = json::write_compact_indexed(document, "values");
  const json::MemberChanges top{json::Object{{"revision", json::Value::integer(2)}}, {}};
  const json::MemberChanges in_values{json::Object{{"fishCount", json::Value::integer(40)}}, {}};
  json::Value changed = document;
  changed.as_object()->insert_or_assign("revision", json::Value::integer(2));
  changed.as_object()->at("values").as_object()->insert_or_assign("fishCount", json::Value::integer(40));
  bench::time_against_floor(
      state,
      [&] { benchmark::DoNotOptimize(json::write_compact_changed(document, earlier, "values", top, in_values)); },
      [&] { benchmark::DoNotOptimize(json::write_compact(changed)); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * earlier.text.size()));
}
BENCHMARK(BM_JsonWriteChangedSettingsAtCapVsWholeWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

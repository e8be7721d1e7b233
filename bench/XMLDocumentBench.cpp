// The XML document: building the index of a generated 10 MB document (beside a memcpy of the
// same bytes), path navigation over it, and 10,000 insertions into a document.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/XMLDocument.h"

namespace {

// A start list as an import would bring it: about 10 MB, some 190,000 elements.
const std::string& BigDocument() {
  static const std::string text = [] {
    std::string t = "<?xml version=\"1.0\"?>\r\n<competitors event=\"Velion Cup\">\r\n";
    for (int i = 0; t.size() < 10u * 1024 * 1024; ++i) {
      const std::string n = std::to_string(i);
      t += "<competitor id=\"" + n + "\" number=\"" + n + "\" category=\"Elite &amp; U23\">\r\n"
           "<name first=\"Rider\" last=\"Number " + n + "\"/>\r\n"
           "<transponder>" + std::to_string(1000000 + i) + "</transponder>\r\n"
           "<club><![CDATA[Club <" + n + ">]]></club>\r\n"
           "</competitor>\r\n";
    }
    t += "</competitors>\r\n";
    return t;
  }();
  return text;
}

double MemcpyBytesPerSecond(const std::string& text) {
  std::vector<char> dst(text.size());
  const auto t0 = std::chrono::steady_clock::now();
  const int kRuns = 20;
  for (int i = 0; i < kRuns; ++i) {
    std::memcpy(dst.data(), text.data(), text.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(text.size()) * kRuns / s;
}

void BM_BuildIndex10MB(benchmark::State& state) {
  const std::string& text = BigDocument();
  CXMLDocument doc;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!doc.LoadString(text)) state.SkipWithError(doc.GetResultText().c_str());
    benchmark::DoNotOptimize(doc.GetElementCount());
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["elements"] = doc.GetElementCount();
  const double rate = static_cast<double>(text.size()) * static_cast<double>(state.iterations()) / s;
  state.counters["ratio_to_memcpy"] = rate / MemcpyBytesPerSecond(text);
}
BENCHMARK(BM_BuildIndex10MB)->Unit(benchmark::kMillisecond);

// Absolute paths with an attribute predicate to competitors spread over the document.
void BM_PathToCompetitor(benchmark::State& state) {
  CXMLDocument doc;
  doc.LoadString(BigDocument());
  const int nCompetitors = doc.GetElementCount() / 5;
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i)
    paths.push_back("/competitors/competitor[@id='" + std::to_string(i * (nCompetitors / 64)) + "']/transponder");
  size_t k = 0;
  for (auto _ : state) {
    if (!doc.FindElement(paths[k++ % paths.size()].c_str())) state.SkipWithError("not found");
    benchmark::DoNotOptimize(doc.GetContent());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PathToCompetitor)->Unit(benchmark::kMicrosecond);

// Walking every competitor by name and reading an attribute and a child's content.
void BM_WalkAllCompetitors(benchmark::State& state) {
  CXMLDocument doc;
  doc.LoadString(BigDocument());
  int64_t n = 0;
  for (auto _ : state) {
    doc.FindElement("/competitors");
    doc.EnterElement();
    while (doc.FindElement("competitor")) {
      benchmark::DoNotOptimize(doc.GetAttribute("number"));
      const int32_t t = doc.SearchElement(doc.GetCurrentPosition(), 0, "transponder");
      benchmark::DoNotOptimize(doc.GetContent(t));
      ++n;
    }
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_WalkAllCompetitors)->Unit(benchmark::kMillisecond);

// A hostile document: a nest as deep as the parser allows, then about 8 MB of end tags that close
// nothing, with short names or with long names that differ from the open ones only at the end.
void BM_BuildIndexStrayEndTags(benchmark::State& state) {
  const bool bLong = state.range(0) != 0;
  const std::string open = bLong ? std::string(4096, 'n') + "a" : "a";
  const std::string stray = bLong ? std::string(4096, 'n') + "b" : "b";
  std::string text;
  for (int i = 0; i < XmlLimits().nMaxDepth - 1; ++i) text += "<" + open + ">";
  while (text.size() < 8u * 1024 * 1024) text += "</" + stray + ">";
  CXMLDocument doc;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    doc.LoadString(text);
    benchmark::DoNotOptimize(doc.GetElementCount());
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  const double rate = static_cast<double>(text.size()) * static_cast<double>(state.iterations()) / s;
  state.counters["ratio_to_memcpy"] = rate / MemcpyBytesPerSecond(text);
}
BENCHMARK(BM_BuildIndexStrayEndTags)->Arg(0)->Arg(1)->ArgNames({"long"})->Unit(benchmark::kMillisecond);

// 10,000 insertions into a settings-like document: appended with an attribute each, or each at
// the front (every later element shifts).
void BM_Insert10000(benchmark::State& state) {
  const bool bFront = state.range(0) != 0;
  for (auto _ : state) {
    CXMLDocument doc;
    doc.InsertMarkupNode(kXmlNodeProcessingInstruction, "xml version=\"1.0\"");
    doc.InsertElement("settings");
    doc.EnterElement();
    for (int i = 0; i < 10000; ++i) {
      if (bFront) {
        doc.LeaveElement();
        doc.EnterElement();
        doc.InsertElement("key", i, kXmlInsertBefore);
      } else {
        doc.InsertElement("key", i);
        doc.SetAttribute("index", i);
      }
    }
    benchmark::DoNotOptimize(doc.GetDocumentText().size());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Insert10000)->Arg(0)->Arg(1)->ArgNames({"front"})->Unit(benchmark::kMillisecond);

}  // namespace

// What one folder listing costs without the network: the rows of 1,000 entries alone (from
// entries made beforehand, and as a listing writes them from names as on disk), and the whole
// answer for a folder of 1,000 items (reading the folder, sorting, rendering).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "App/FileShare/FileShareHtml.h"
#include "App/FileShare/FileShareRequestHandler.h"

namespace {

using namespace veltrune::fileshare;

std::vector<FileShareEntry> sampleEntries(int count) {
  std::vector<FileShareEntry> entries;
  for (int i = 0; i < count; ++i) {
    const std::string name = "file-" + std::to_string(i) + ".txt";
    entries.push_back({name, i % 10 == 0, "/list/" + percentEncodeName(name), formatSize(i * 37), "2024-05-01 09:07"});
  }
  return entries;
}

void renderRowsOf1000(benchmark::State& state) {
  const auto entries = sampleEntries(1000);
  for (auto _ : state) benchmark::DoNotOptimize(renderRows(entries));
}
BENCHMARK(renderRowsOf1000);

void rowsOfNamesOf1000(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("file-" + std::to_string(i) + ".txt");
  const RowWriter rows("/list");
  char size[kSizeTextMax];
  for (auto _ : state) {
    std::string out;
    out.reserve(600 * names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      rows.append(out, names[i], i % 10 == 0, std::string_view(size, writeSize(size, static_cast<std::int64_t>(i) * 37)),
                  "2024-05-01 09:07");
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(rowsOfNamesOf1000);

struct Folder {
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fileshare-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
    std::filesystem::create_directories(path / "list");
    for (int i = 1; i <= 900; ++i) std::ofstream(path / "list" / ("file-" + std::to_string(i) + ".txt")) << std::string(i % 97, 'x');
    for (int i = 1; i <= 100; ++i) std::filesystem::create_directories(path / "list" / ("folder-" + std::to_string(i)));
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

void listingOf1000(benchmark::State& state) {
  static Folder folder;
  const FileShareRequestHandler handler(folder.path.string(), nullptr);
  const RequestHead request{"/list/", "127.0.0.1"};
  for (auto _ : state) benchmark::DoNotOptimize(handler.answer(request));
}
BENCHMARK(listingOf1000)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();

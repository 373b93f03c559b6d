// What one HTTPS request costs the HTTP layer's process, against the test API on loopback (its own
// CA, as a deployment with a private CA has): the CPU of this process per request, so the test
// API's own work is not counted. Every request opens a new connection, as the program's requests
// mostly do (the management service closes idle ones), so the TLS handshake is in the figure.
//
// BM_PlainLibcurl beside it is the floor: one libcurl easy handle used again for every request
// against the same server (libcurl keeps that handle's TLS session, so its new connections resume
// it), with the same CA and verification; the ratio of the two is the HTTP layer's overhead.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <ctime>
#include <future>
#include <memory>

#include "Platform/Http/HttpClient.h"
#include "tools/testapi/TestApiProcess.h"

namespace {

using namespace veltrune;

double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void fetch(http::HttpClient& client, const std::string& url) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  client.send(std::move(request), [done](http::Result) { done->set_value(); });
  future.wait();
}

testapi::TestApiProcess& testApi() {
  static testapi::TestApiProcess api;
  return api;
}

void BM_HttpsRequest(benchmark::State& state) {
  auto& api = testApi();
  auto client = http::makeCurlHttpClient({.caFile = api.caFile()});
  const std::string url = api.primaryUrl() + "/api/v1/user/client/notes";
  fetch(*client, url);  // the first request builds the certificate store
  double cpu = 0;
  for (auto _ : state) {
    const double before = processCpuMs();
    fetch(*client, url);
    cpu += processCpuMs() - before;
  }
  state.counters["cpu_ms_per_request"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HttpsRequest)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_PlainLibcurl(benchmark::State& state) {
  auto& api = testApi();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  const std::string url = api.primaryUrl() + "/api/v1/user/client/notes";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, api.caFile().c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_perform(easy);  // the first request builds the certificate store
  double cpu = 0;
  for (auto _ : state) {
    const double before = processCpuMs();
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("the request failed");
    cpu += processCpuMs() - before;
  }
  curl_easy_cleanup(easy);
  state.counters["cpu_ms_per_request"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PlainLibcurl)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

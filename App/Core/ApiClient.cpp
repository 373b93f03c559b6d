#include "App/Core/ApiClient.h"


#include <cstdio>
#include <stdexcept>
#include <utility>


namespace veltrune::api {

struct APIClient::Context {
  int attempt = 0;
  int maxRetries = 0;
  std::size_t urlIndex = 0;
  std::string path;
  std::string method;
  HeaderMap headers;
  std::optional<std::string> body;
  RawCompletion completion;
};

namespace {


void writeToStdout(const std::string& line) {
  static std::mutex stdoutMutex;
  std::lock_guard lock(stdoutMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

APIClient::APIClient(std::vector<std::string> apiURLs, APIClientOptions options)
    : apiURLs_(std::move(apiURLs)),
      webAddresses_(std::move(options.webAddresses)),
      diagnosisHosts_(std::move(options.diagnosisHosts)),
      appKey_(std::move(options.appKey)),
      deviceIdentifier_(std::move(options.deviceIdentifier)),
      retryDelay_(options.retryDelay),
      diagnostics_(options.diagnostics ? std::move(options.diagnostics)
                                       : DiagnosticSink(writeToStdout)),
      onSessionExpired_(std::move(options.onSessionExpired)),
      retryTimer_(options.retryTimer ? std::move(options.retryTimer)
                                     : std::make_unique<RetryTimer>()),
      http_(std::move(options.http)) {
  if (apiURLs_.empty()) {
    throw std::invalid_argument("至少需要提供一个API地址");
  }
  if (!http_) {
    throw std::invalid_argument("an HTTP client is required");
  }
}

APIClient::~APIClient() {
  {
    std::lock_guard lock(lifeMutex_);
    closed_ = true;
  }
  // Neither is touched again once closed_ is set; destroying them joins their threads, and the
  // HTTP client completes what is still in flight as cancelled, which handleResponse drops.
  retryTimer_.reset();
  http_.reset();
}

std::optional<Token> APIClient::authToken() const {
  std::lock_guard lock(tokenMutex_);
  return authToken_;
}

void APIClient::setAuthToken(std::optional<Token> token) {
  std::lock_guard lock(tokenMutex_);
  authToken_ = std::move(token);
}

std::optional<HeaderMap> APIClient::authHeaders() const {
  std::optional<Token> token = authToken();
  if (!token) {
    return std::nullopt;
  }
  // The token goes as it is: the service expects no scheme word in front of it.
  return HeaderMap{{"Authorization", token->token}};
}

void APIClient::diagnose(const std::string& line) const { diagnostics_(line); }

void APIClient::request(std::string path, std::string method, HeaderMap headers,
                        std::optional<std::string> body, int maxRetries, int attempt,
                        std::size_t urlIndex, RawCompletion completion) {
  send(Context{attempt, maxRetries, urlIndex, std::move(path), std::move(method),
               std::move(headers), std::move(body), std::move(completion)});
}

void APIClient::send(Context context) {
  if (context.urlIndex >= apiURLs_.size()) {
    context.completion(errors::invalidUrl());
    return;
  }
  std::string url = apiURLs_[context.urlIndex] + context.path;
  if (!http::isWellFormedUrl(url)) {
    context.completion(errors::invalidUrl());
    return;
  }

  http::Request request;
  request.method = context.method;
  request.url = std::move(url);
  request.timeout = std::chrono::seconds(60);
  for (const auto& [name, value] : context.headers) {
    request.headers.emplace_back(name, value);
  }
  if (context.body) {
    request.body = *context.body;
  }

  std::lock_guard lock(lifeMutex_);
  if (closed_) {
    return;
  }
  // The HTTP client outlives every completion it calls (its destructor cancels and waits), and
  // it is destroyed only by ~APIClient, so `this` is valid inside the completion.
  http_->send(std::move(request), [this, context = std::move(context)](http::Result result) {
    handleResponse(context, std::move(result));
  });
}

void APIClient::handleResponse(const Context& context, http::Result result) {
  {
    std::lock_guard lock(lifeMutex_);
    if (closed_) {
      return;
    }
  }

  if (const auto* failure = std::get_if<http::TransportError>(&result)) {
    ApiError error = errors::fromTransport(*failure);
    diagnose("请求失败: " + error.localizedDescription());
    if (context.attempt < context.maxRetries) {
      const std::size_t next = (context.urlIndex + 1) % apiURLs_.size();
      diagnose("将在1秒后重试，切换到地址: " + apiURLs_[next]);
      Context retry = context;
      retry.attempt += 1;
      retry.urlIndex = next;
      std::lock_guard lock(lifeMutex_);
      if (closed_) {
        return;
      }
      retryTimer_->runAfter(retryDelay_, [this, retry = std::move(retry)]() mutable {
        {
          std::lock_guard lock(lifeMutex_);
          if (closed_) {
            return;
          }
        }
        send(std::move(retry));
      });
      return;
    }
    diagnose("达到最大重试次数 " + std::to_string(context.maxRetries) + "，停止重试");
    context.completion(std::move(error));
    return;
  }

  // The HTTP layer always hands over a body, possibly empty; "No data" is kept for a transport
  // that can complete without one.
  auto& response = std::get<http::Response>(result);
  if (response.status == 401 && context.headers.contains("Authorization")) {
    if (onSessionExpired_) {
      onSessionExpired_();
    }
    context.completion(errors::sessionExpired());
    return;
  }
  diagnose("请求成功，数据长度: " + std::to_string(response.body.size()) + " bytes");
  context.completion(std::move(response.body));
}

}  // namespace veltrune::api

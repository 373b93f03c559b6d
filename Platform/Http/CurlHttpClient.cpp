// libcurl behind HttpClient: one worker thread drives a curl multi handle; every transfer's
// completion runs on that thread.

#include "Platform/Http/HttpClient.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace veltrune::http {
namespace {

// The longest curl_multi_poll() takes (it has no "forever"): a day.
constexpr int kIdleWaitMs = 24 * 3600 * 1000;

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

bool isHttpToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  Request request;
  Completion completion;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::size_t maxBody = 0;
  int socketMark = 0;
  bool tooLarge = false;
  bool markFailed = false;
  Headers responseHeaders;
  std::string body;
  char errorText[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
  }
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > t->maxBody) {
    t->tooLarge = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->body.append(data, n);
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line = trim(std::string_view(data, n));
  if (line.rfind("HTTP/", 0) == 0) {
    t->responseHeaders.clear();  // a new status line (interim reply): keep only the final head
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    t->responseHeaders.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || t->socketMark == 0) return CURL_SOCKOPT_OK;
  const int mark = t->socketMark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    // An unmarked socket could be routed into our own tunnel: better no connection at all.
    t->markFailed = true;
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

TransportError::Kind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportError::Kind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return TransportError::Kind::tls;
    case CURLE_FILESIZE_EXCEEDED:
      return TransportError::Kind::tooLarge;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportError::Kind::invalidUrl;
    default:
      return TransportError::Kind::other;
  }
}

// The engine is shared by the client handle and its worker thread, so that the last owner of the
// handle may let go of it inside one of its own completions (a renewal reply, say, that ends the
// tunnel that owned the client): the worker then finishes the shutdown and frees the engine itself.
class CurlHttpClient final : public HttpClient, public std::enable_shared_from_this<CurlHttpClient> {
 public:
  explicit CurlHttpClient(HttpOptions options) : options_(std::move(options)) {
    initCurlOnce();
    loadExtraCas();
    trustBundleOnly_ = defaultBundleReadable();
    multi_ = curl_multi_init();
    // Cookies live in memory, per client, as a browser session's would: set by one reply, sent
    // with the later requests to the same host. TLS sessions are kept per client too, so a new
    // connection to a server this client spoke to resumes its session instead of a full
    // handshake (the management service closes idle connections, so most requests connect
    // anew); the multi handle already shares its connections between transfers. The worker is
    // the only thread that uses the share today; the locks keep it sound for any other.
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  void startWorker() {
    worker_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  // Cancels everything pending; waits for the worker unless called on it.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (worker_.get_id() != std::this_thread::get_id()) worker_.join();
  }

  ~CurlHttpClient() override {
    if (worker_.joinable()) worker_.detach();  // destroyed on the worker itself, as it returns
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);
    for (X509* cert : extraCas_) X509_free(cert);
  }

  void send(Request request, Completion completion) override {
    {
      std::lock_guard lock(mutex_);
      if (!workerDone_) {
        queue_.emplace_back(std::move(request), std::move(completion));
        curl_multi_wakeup(multi_);
        return;
      }
    }
    // Only reachable while the destructor runs, after the worker has ended.
    completion(TransportError{TransportError::Kind::cancelled, "the HTTP client is shutting down"});
  }

 private:
  using Pending = std::pair<Request, Completion>;

  void loadExtraCas() {
    if (options_.caFile.empty()) return;
    BIO* bio = BIO_new_file(options_.caFile.c_str(), "r");
    while (bio != nullptr) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      extraCas_.push_back(cert);
    }
    if (bio != nullptr) BIO_free(bio);
    ERR_clear_error();
    if (extraCas_.empty()) caError_ = "no certificate could be read from the CA file " + options_.caFile;
  }

  // Debian's libcurl names both a CA bundle and the hashed CA folder it is made from; with a
  // folder named, libcurl keeps no built certificate store between connections, so every request
  // parsed the whole bundle again (about 50 ms of CPU each). Where the bundle is there, it alone
  // holds the same trust, and the store is built once per client.
  static bool defaultBundleReadable() {
    CURL* probe = curl_easy_init();
    if (probe == nullptr) return false;
    char* bundle = nullptr;
    const bool readable = curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr &&
                          ::access(bundle, R_OK) == 0;
    curl_easy_cleanup(probe);
    return readable;
  }

  // One lock per kind of shared data (cookies, TLS sessions, and what libcurl shares of its
  // own); libcurl takes them around each use of the share.
  std::mutex& shareLock(curl_lock_data data) {
    return shareLocks_[std::min<std::size_t>(static_cast<std::size_t>(data), shareLocks_.size() - 1)];
  }
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlHttpClient*>(user)->shareLock(data).lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) { static_cast<CurlHttpClient*>(user)->shareLock(data).unlock(); }

  static CURLcode onSslContext(CURL*, void* sslContext, void* user) {
    auto* self = static_cast<CurlHttpClient*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    for (X509* cert : self->extraCas_) X509_STORE_add_cert(store, cert);  // duplicates are harmless
    ERR_clear_error();
    return CURLE_OK;
  }

  void run() {
    pthread_setname_np(pthread_self(), "http-worker");
    for (;;) {
      std::deque<Pending> batch;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        batch.swap(queue_);
      }
      for (auto& [request, completion] : batch) start(std::move(request), std::move(completion));
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // Sleeps until a transfer needs attention (curl shortens the wait to its own time-outs) or
      // send() or shutdown() wakes it; idle, the worker costs no wake-ups at all.
      curl_multi_poll(multi_, nullptr, 0, kIdleWaitMs, nullptr);
    }
    cancelEverything();
  }

  void cancelEverything() {
    const TransportError cancelled{TransportError::Kind::cancelled, "the HTTP client was destroyed"};
    auto active = std::move(active_);
    for (auto& [easy, transfer] : active) {
      curl_multi_remove_handle(multi_, easy);
      transfer->completion(cancelled);
    }
    // Completions may queue new requests; they are cancelled as well, until none is left.
    for (;;) {
      std::deque<Pending> batch;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          workerDone_ = true;
          return;
        }
        batch.swap(queue_);
      }
      for (auto& pending : batch) pending.second(cancelled);
    }
  }

  static void fail(Completion& completion, TransportError::Kind kind, std::string message) {
    completion(TransportError{kind, std::move(message)});
  }

  void start(Request request, Completion completion) {
    const std::string m = request.method;  // a copy: `request` is moved from below
    if (m != "GET" && m != "POST" && m != "PUT" && m != "DELETE") {
      return fail(completion, TransportError::Kind::other, "unsupported method " + m);
    }
    if (!hasHttpScheme(request.url)) {
      return fail(completion, TransportError::Kind::invalidUrl, "not an http or https URL");
    }
    if (!caError_.empty()) return fail(completion, TransportError::Kind::tls, caError_);

    auto t = std::make_unique<Transfer>();
    t->maxBody = options_.maxBodyBytes;
    t->socketMark = options_.socketMark;
    bool contentType = false;
    for (const auto& [name, value] : request.headers) {
      if (!isHttpToken(name)) {
        return fail(completion, TransportError::Kind::other, "invalid header name");
      }
      contentType = contentType || sameName(name, "Content-Type");
      const std::string clean = stripControlCharacters(value);
      // "Name;" is curl's way of sending a header with an empty value.
      const std::string line = clean.empty() ? name + ";" : name + ": " + clean;
      t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    // No invented form content type, no 100-continue round trip for large bodies.
    if (!contentType) t->headerList = curl_slist_append(t->headerList, "Content-Type:");
    t->headerList = curl_slist_append(t->headerList, "Expect:");

    t->request = std::move(request);
    t->completion = std::move(completion);
    CURL* e = curl_easy_init();
    t->easy = e;
    const long timeoutMs = std::max<long>(1, static_cast<long>(t->request.timeout.count()));
    curl_easy_setopt(e, CURLOPT_URL, t->request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Never followed: the token must not travel with a redirect to another host.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trustBundleOnly_) curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->maxBody));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    if (!extraCas_.empty()) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    }
    if (m == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      if (m != "DELETE" || !t->request.body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(t->request.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.body.data());
      }
    }
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      return fail(t->completion, TransportError::Kind::other, "cannot start the transfer");
    }
    active_.emplace(e, std::move(t));
  }

  static bool hasHttpScheme(const std::string& url) {
    CURLU* u = curl_url();
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* scheme = nullptr;
    char* host = nullptr;
    ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
    ok = ok && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") &&
         host[0] != '\0';
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return ok;
  }

  void finish(CURL* easy, CURLcode code) {
    curl_multi_remove_handle(multi_, easy);
    auto node = active_.extract(easy);
    if (node.empty()) return;
    std::unique_ptr<Transfer> t = std::move(node.mapped());
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      t->completion(Response{status, std::move(t->responseHeaders), std::move(t->body)});
      return;
    }
    TransportError error{kindOf(code), curl_easy_strerror(code)};
    if (t->tooLarge) error.kind = TransportError::Kind::tooLarge;
    if (t->markFailed) {
      error = {TransportError::Kind::connect, "cannot set the socket mark"};
    } else if (t->errorText[0] != '\0') {
      error.message += std::string(": ") + t->errorText;
    }
    t->completion(std::move(error));
  }

  const HttpOptions options_;
  std::vector<X509*> extraCas_;  // read once; only read afterwards, also from curl's callbacks
  std::string caError_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;  // the cookies and TLS sessions of this client
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  bool trustBundleOnly_ = false;  // see defaultBundleReadable()
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // worker thread only

  std::mutex mutex_;
  std::deque<Pending> queue_;  // guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
  bool workerDone_ = false;    // guarded by mutex_

  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace

std::string stripControlCharacters(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) out += c;
  }
  return out;
}

namespace {

class CurlHttpClientHandle final : public HttpClient {
 public:
  explicit CurlHttpClientHandle(HttpOptions options) : engine_(std::make_shared<CurlHttpClient>(std::move(options))) {
    engine_->startWorker();
  }
  ~CurlHttpClientHandle() override { engine_->shutdown(); }
  void send(Request request, Completion completion) override { engine_->send(std::move(request), std::move(completion)); }

 private:
  std::shared_ptr<CurlHttpClient> engine_;
};

}  // namespace

bool isWellFormedUrl(const std::string& text) {
  CURLU* url = curl_url();
  if (url == nullptr) {
    return false;
  }
  const bool valid = curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(url);
  return valid;
}

std::unique_ptr<HttpClient> makeCurlHttpClient(HttpOptions options) {
  return std::make_unique<CurlHttpClientHandle>(std::move(options));
}

}  // namespace veltrune::http
